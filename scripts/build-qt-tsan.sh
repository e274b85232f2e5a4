#!/usr/bin/env bash
# Builds the distribution's own Qt 5 (qtbase: Core, Network, Xml, Sql, Test; no GUI) with
# ThreadSanitizer into a prefix outside the repo, for `scripts/test.sh --sanitize=thread`.
#
# The distribution's Qt is not instrumented: its QMutex, QWaitCondition, QThread::wait and queued
# connections order threads through futexes the sanitizer cannot see, so every hand-off through
# them looks like a race. With this Qt the sanitizer sees them all, and a report in our code is a
# real race.
#
# QtScript: its source package is built the same way when the registry serves it; otherwise the
# distribution's libQt5Script (same version, same private ABI) is copied into the prefix beside the
# instrumented QtCore it then loads. The script engine runs on the thread that made it, so its
# own code needs no instrumentation; every lock it takes is QtCore's.
#
# Environment:
#   KYTESXI_QT_TSAN_DIR   where the sources, the build and the prefix go (default: qt-tsan beside
#                         the repo); the prefix is $KYTESXI_QT_TSAN_DIR/prefix.
#   KYTESXI_JOBS          parallel jobs (default 8), run at nice 5.
#
# Idempotent: a finished step is not done again (remove the prefix to rebuild). Takes about
# 25 minutes on 8 cores the first time. Prints the prefix at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

TOP=${KYTESXI_QT_TSAN_DIR:-$(cd .. && pwd)/qt-tsan}
SRC=$TOP/src
PREFIX=$TOP/prefix
JOBS=${KYTESXI_JOBS:-8}
QT_VERSION=5.15.8
STAMP=$PREFIX/.kytesxi-qt-tsan-$QT_VERSION
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)

# The configuration follows the distribution's where it matters to us (system zlib, PCRE2,
# double-conversion, SQLite, ICU; OpenSSL; GLib's event dispatcher, which the service runs on; no
# MIME database of its own), without GUI and D-Bus. GLib itself stays uninstrumented: what it
# orders is named in scripts/tsan.supp.
QTBASE_OPTIONS=(
  -prefix "$PREFIX" -opensource -confirm-license
  -release -force-debug-info -no-strip -no-separate-debug-info
  -sanitize thread
  -no-gui -no-widgets -no-opengl -no-dbus -glib
  -nomake examples -nomake tests
  -system-zlib -system-pcre -system-doubleconversion -icu
  -openssl-linked -system-sqlite -sql-sqlite -no-sql-mysql -no-sql-psql -no-sql-odbc
  -no-sql-tds -no-sql-ibase
  -no-rpath -no-mimetype-database -no-feature-relocatable -no-use-gold-linker -no-pch
)
if command -v ccache >/dev/null; then QTBASE_OPTIONS+=(-ccache); fi
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "${QTBASE_OPTIONS[*]}" ]; then
  echo "$PREFIX"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# What building qtbase needs beyond the project's own dependencies.
scripts/install-deps.sh dpkg-dev libpcre2-dev libdouble-conversion-dev libzstd-dev libicu-dev \
  libglib2.0-dev

# Source packages come from the same registry as the binaries; an entry for them is added once.
SOURCES_FILE=/etc/apt/sources.list.d/kytesxi-debian-src.sources
if ! apt-get source --print-uris qtbase-opensource-src >/dev/null 2>&1; then
  if [ ! -f "$SOURCES_FILE" ]; then
    CODENAME=$(. /etc/os-release && echo "$VERSION_CODENAME")
    $SUDO tee "$SOURCES_FILE" >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $CODENAME $CODENAME-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $CODENAME-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  $SUDO apt-get update -qq
fi

mkdir -p "$SRC"
# Fetches and unpacks a source package (with the distribution's patches); prints its folder, or
# nothing when the registry does not serve it.
fetch_source() {
  local package="$1" dir
  dir=$(find "$SRC" -maxdepth 1 -type d -name "$package-$QT_VERSION*" | head -n 1)
  if [ -z "$dir" ]; then
    (cd "$SRC" && apt-get source -qq "$package" >/dev/null 2>&1) || true
    dir=$(find "$SRC" -maxdepth 1 -type d -name "$package-$QT_VERSION*" | head -n 1)
  fi
  echo "$dir"
}

QTBASE_SRC=$(fetch_source qtbase-opensource-src)
if [ -z "$QTBASE_SRC" ]; then
  echo "build-qt-tsan: the registry did not serve the source of qtbase-opensource-src" >&2
  exit 1
fi

QTBASE_BUILD=$TOP/build-qtbase
# A build or prefix made with other options is started afresh.
if [ -f "$QTBASE_BUILD/.options" ] && [ "$(cat "$QTBASE_BUILD/.options")" != "${QTBASE_OPTIONS[*]}" ]; then
  rm -rf "$QTBASE_BUILD" "$PREFIX"
fi
if [ ! -f "$QTBASE_BUILD/.installed" ]; then
  mkdir -p "$QTBASE_BUILD"
  echo "${QTBASE_OPTIONS[*]}" >"$QTBASE_BUILD/.options"
  if [ ! -f "$QTBASE_BUILD/Makefile" ]; then
    (cd "$QTBASE_BUILD" && MAKEFLAGS=-j"$JOBS" nice -n 5 "$QTBASE_SRC/configure" \
      "${QTBASE_OPTIONS[@]}") >"$QTBASE_BUILD/configure.log" 2>&1 || {
        tail -n 40 "$QTBASE_BUILD/configure.log" >&2
        echo "build-qt-tsan: configuring qtbase failed (log: $QTBASE_BUILD/configure.log)" >&2
        exit 1
      }
  fi
  (cd "$QTBASE_BUILD" && nice -n 5 make -j"$JOBS" && make install) >"$QTBASE_BUILD/build.log" 2>&1 || {
    tail -n 40 "$QTBASE_BUILD/build.log" >&2
    echo "build-qt-tsan: building qtbase failed (log: $QTBASE_BUILD/build.log)" >&2
    exit 1
  }
  touch "$QTBASE_BUILD/.installed"
fi

QTSCRIPT_SRC=$(fetch_source qtscript-opensource-src)
if [ -n "$QTSCRIPT_SRC" ]; then
  QTSCRIPT_BUILD=$TOP/build-qtscript
  mkdir -p "$QTSCRIPT_BUILD"
  (cd "$QTSCRIPT_BUILD" && "$PREFIX/bin/qmake" "$QTSCRIPT_SRC" && nice -n 5 make -j"$JOBS" \
    && make install) >"$QTSCRIPT_BUILD/build.log" 2>&1 || {
      tail -n 40 "$QTSCRIPT_BUILD/build.log" >&2
      echo "build-qt-tsan: building qtscript failed (log: $QTSCRIPT_BUILD/build.log)" >&2
      exit 1
    }
else
  echo "build-qt-tsan: the registry did not serve the source of qtscript-opensource-src;" \
       "copying the distribution's libQt5Script into the prefix" >&2
  SYS_LIB=/usr/lib/$MULTIARCH
  SYS_INCLUDE=/usr/include/$MULTIARCH/qt5
  cp -a "$SYS_LIB"/libQt5Script.so* "$PREFIX/lib/"
  rm -rf "$PREFIX/include/QtScript" "$PREFIX/lib/cmake/Qt5Script"
  cp -a "$SYS_INCLUDE/QtScript" "$PREFIX/include/QtScript"
  cp -a "$SYS_LIB/cmake/Qt5Script" "$PREFIX/lib/cmake/Qt5Script"
  # The copied package file names the distribution's layout; the prefix has the plain one.
  sed -i -e "s|lib/$MULTIARCH/qt5/plugins/|plugins/|g" -e "s|lib/$MULTIARCH/|lib/|g" \
         -e "s|include/$MULTIARCH/qt5/|include/|g" -e 's|LIST_DIR}/../../../../"|LIST_DIR}/../../../"|' \
         "$PREFIX/lib/cmake/Qt5Script/Qt5ScriptConfig.cmake"
fi

echo "${QTBASE_OPTIONS[*]}" >"$STAMP"
echo "$PREFIX"
