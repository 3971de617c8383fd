# Keeps one platform's lines of a manual page source: "; linux" or "; windows" starts lines for
# that platform alone, "; all" ends them. A marker with more on its line is refused.
#   awk -v platform=windows -f for-platform.awk PAGE.scd
/^; (linux|windows|all)$/ { only = ($2 == "all") ? "" : $2; next }
/^; (linux|windows|all)[ \t]/ { print FILENAME ":" FNR ": a marker with text after it" > "/dev/stderr"; exit 1 }
only == "" || only == platform
