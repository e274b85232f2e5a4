#!/usr/bin/env bash
# Reads a CMake build's output on standard input and prints its progress for scripts/run.sh as
# each line comes: a line per target built (Make) or a percentage every 5% (Ninja).
#
#   cmake --build ... --target A B 2>&1 | scripts/build-progress.sh A B
#
# The targets given to the build, in its order, let a Make build's figure cover them all: Make
# builds them one after the other and counts each from 0% to 100% on its own, so without them the
# first target's 100% would show long before the build ends.
#
# Exit status: awk's (0 once its input has ended).
set -euo pipefail

# mawk reads a pipe in whole blocks before it looks at a line, whatever fflush() does, so the
# progress would show minutes late, when a block of the build's output has filled:
# "-W interactive" makes it read line by line. gawk and the other awks read lines as they come
# and are run as they are. The version is asked with no input, so an awk that takes "-W
# version" for a program reads nothing of the build's output.
AWK=(awk)
case "$(awk -W version </dev/null 2>&1 || true)" in
  mawk*) AWK=(awk -W interactive) ;;
esac

# Make prints "[ 45%] Built target x" (a line for each target that had work to do is shown,
# once), Ninja "[12/345] ..." (shown as a percentage every 5%); the code generators' banners and
# everything else stay in the log. Make builds the targets given one after the other, each
# visiting the libraries again, and parallel jobs interleave their lines: a compile line names
# its target's folder, other work counts for the next target that ends.
# A target's own sub-build ends with its "Built target" line; the figure shown is that of the
# whole build, each target given an equal share. The last target given may have been built
# inside an earlier one (its dependency): its own end is shown all the same, at 100%.
# shellcheck disable=SC2016 # the program is awk's: its $0 and $NF are awk's fields
exec "${AWK[@]}" -v targets="$*" '
  BEGIN { parts = split(targets, want, " "); if (parts < 1) parts = 1; current = 1 }
  /^\[ *[0-9]+%\] Building / {
    if (match($0, /CMakeFiles\/[^\/]+\.dir\//)) { t = substr($0, RSTART + 11, RLENGTH - 16); worked[t] = 1 } else { work = 1 }
    next
  }
  /^\[ *[0-9]+%\] (Linking|Generating|Making|Running)/ { work = 1; next }
  /^\[ *[0-9]+%\] Built target / {
    # The sub-builds of Make count their own share: a later line may show less than an earlier
    # one, so the figure shown never goes back.
    percent = $0; sub(/^\[ */, "", percent); sub(/%.*/, "", percent); percent += 0
    t = $NF
    whole = int(((current - 1) * 100 + percent) / parts)
    # The last target given ends the build: its own line is shown with the whole figure also
    # where an earlier target had it built already (a dependency of that one) and its first line
    # was told then.
    final = current == parts && t == want[parts]
    if (current < parts && t == want[current]) { whole = int(current * 100 / parts); current++ }
    if (whole > high) high = whole
    if ((work || worked[t]) && t !~ /_autogen$/ && (!(t in told) || (final && !ended))) {
      if (final) ended = 1
      told[t] = 1
      sub(/ Built target /, " built "); sub(/^\[ *[0-9]+%\]/, sprintf("[%3d%%]", high)); print "run.sh: " $0; shown = 1; fflush()
    }
    work = 0; next
  }
  /^\[[0-9]+\/[0-9]+\] / {
    split(substr($1, 2, length($1) - 2), part, "/")
    percent = int(100 * part[1] / part[2])
    if (percent >= last + 5) { last = percent; shown = 1; printf "run.sh: [%3d%%] building\n", percent; fflush() }
  }
  END { if (!shown) print "run.sh: the build is up to date" }'
