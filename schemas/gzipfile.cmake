# cmake -DSOURCE=<file> -DTARGET=<file.gz> -P gzipfile.cmake: the gzip form of one file, as
# the management processors' schema and registry stores take it.
file(ARCHIVE_CREATE OUTPUT ${TARGET} PATHS ${SOURCE} FORMAT raw COMPRESSION GZip)
