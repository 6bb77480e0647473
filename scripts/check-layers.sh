#!/usr/bin/env bash
# Lists every include of src/ and tools/ that points up a floor or sideways into another folder of the
# same floor, and every folder of src/ that has no floor yet; prints nothing and exits 0 when there is none.
# Floors, bottom to top:
#   0 config   1 base   2 protocol manifest release   3 fileops ui   4 download   5 tcp http server   6 model   7 control
#   8 app
# A new folder of src/ gets its floor here, in floors below.
# A tool may include only what its library offers: update-helper, update-publish and delayed-start stay
# at fileops and below (no Widgets), update-server at the server.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
floors="config:0 base:1 protocol:2 manifest:2 release:2 fileops:3 ui:3 download:4 tcp:5 http:5 server:5 model:6 control:7 app:8"

# Tracked files and new ones not yet added, so that a folder is judged before its first commit.
listed() { git ls-files --cached --others --exclude-standard -- "$@"; }

unplaced=0
for folder in $(listed 'src/*/*' | cut -d/ -f2 | sort -u); do
    case " $floors " in
    *" $folder:"*) ;;
    *)
        echo "src/$folder/: a folder without a floor (add it to floors in scripts/check-layers.sh)"
        unplaced=1
        ;;
    esac
done

listed 'src/*.h' 'src/*.cpp' 'tools/*.h' 'tools/*.cpp' | while read -r file; do
    [ -f "$file" ] || continue
    grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' "$file" || true
done | awk -v floors="$floors" '
BEGIN {
    split(floors, pairs, " ")
    for (i in pairs) { split(pairs[i], kv, ":"); floor[kv[1]] = kv[2] }
    # The tool programs, by the highest folder each may use.
    toolTop["delayed-start"] = "fileops"; toolTop["update-helper"] = "fileops"
    toolTop["update-publish"] = "fileops"; toolTop["update-keygen"] = "fileops"
    toolTop["update-server"] = "server"; toolTop["window-grabs"] = "app"
    bad = 0
}
{
    split($0, parts, ":")
    file = parts[1]; line = parts[2]
    match($0, /"[^"]*"/)
    target = substr($0, RSTART + 1, RLENGTH - 2)
    split(target, targetParts, "/")
    to = targetParts[1]
    if (!(to in floor))
        next
    split(file, fileParts, "/")
    if (fileParts[1] == "src") {
        from = fileParts[2]
        if (!(from in floor) || from == to)
            next
        if (floor[to] > floor[from])
            why = "up"
        else if (floor[to] == floor[from])
            why = "sideways"
        else
            next
    } else {
        tool = fileParts[2]
        if (!(tool in toolTop))
            next
        top = toolTop[tool]
        if (to == top || floor[to] < floor[top])
            next
        why = floor[to] == floor[top] ? "beside its library" : "above its library"
    }
    printf "%s:%s: includes %s (%s)\n", file, line, target, why
    bad = 1
}
END { exit bad }
' || exit 1
exit $unplaced
