#!/usr/bin/env bash
# The drelmo tool's rooms, from the bottom up. A file includes only headers of its
# own room and of rooms below it; the files directly in cli/ are the command line,
# the top room. The libraries that are one room's job stay in that room: CLI11 in
# the command line, FFmpeg's libraries and libzimg in movie/, cpp-httplib in
# preview/.
#   scripts/check-rooms.sh [CLI-FOLDER]     (default: cli/ beside this script)
set -euo pipefail
cli=${1:-$(dirname "$0")/../cli}
rooms=(system media render movie commands farm preview .)

rank() {  # the room's place in the order, or nothing for an unknown room
    local i
    for i in "${!rooms[@]}"; do
        if [[ ${rooms[$i]} == "$1" ]]; then echo "$i"; fi
    done
}

room_of() {  # cli/movie/Movies.cpp -> movie; cli/Tool.cpp -> .
    local relative=${1#"$cli"/}
    if [[ $relative == */* ]]; then echo "${relative%%/*}"; else echo .; fi
}

status=0
while IFS= read -r -d '' file; do
    room=$(room_of "$file")
    own=$(rank "$room")
    if [[ -z $own ]]; then
        echo "$file: room '$room' is not in the order (${rooms[*]})"
        status=1
        continue
    fi
    while IFS=: read -r line included; do
        target=${included#cli/}
        if [[ $target == */* ]]; then target=${target%%/*}; else target=.; fi
        theirs=$(rank "$target")
        if [[ -z $theirs ]]; then
            echo "$file:$line: includes $included, of no room"
            status=1
        elif ((theirs > own)); then
            echo "$file:$line: includes $included, of the room above ('$target' over '$room')"
            status=1
        fi
    done < <(grep -no '^#include "cli/[^"]*"' "$file" | sed 's/#include "\(.*\)"/\1/')
    while IFS=: read -r line library; do
        case "$library" in
            CLI/*) want=. ;;
            libav*|libsw*|zimg*) want=movie ;;
            httplib*) want=preview ;;
            *) continue ;;
        esac
        if [[ $room != "$want" ]]; then
            echo "$file:$line: includes <$library>, which is the job of room '$want'"
            status=1
        fi
    done < <(grep -no '^#include <[^>]*>' "$file" | sed 's/#include <\(.*\)>/\1/')
done < <(find "$cli" \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
exit $status
