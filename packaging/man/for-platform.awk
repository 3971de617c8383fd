# Keeps one platform's lines of a manual page source: "; linux" or "; windows" starts lines for
# that platform alone, "; all" ends them.
#   awk -v platform=windows -f for-platform.awk PAGE.scd
/^; (linux|windows|all)$/ { only = ($2 == "all") ? "" : $2; next }
only == "" || only == platform
