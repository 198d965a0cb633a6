#!/usr/bin/env bash
# Metafile drawings of velmora against independent renderers, for every WMF
# and EMF of the corpus: WMF against ImageMagick (libwmf) and wmf2svg +
# rsvg-convert, EMF against emf2svg-conv + rsvg-convert. Every picture is
# brought to the reference's size, laid on one background and blurred a
# little (0x1) before the comparison. Prints per file and reference the mean
# absolute difference (0..255) and the share of pixels whose largest channel
# difference exceeds 64, and writes a contact sheet (ours, then the
# references) to $WORK/contact-sheet.png.
#
#   bench/compare_metafile.sh [path/to/velmora]
#
# Environment: WORK (scratch folder, default /tmp/velmora-metafile),
# VELMORA_CORPUS (the shared corpus).
set -uo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
velmora="${1:-$here/build/cli/velmora}"
work="${WORK:-/tmp/velmora-metafile}"
corpus="${VELMORA_CORPUS:-$here/../shared/corpus}"
mkdir -p "$work"
[ -x "$velmora" ] || { echo "no velmora program at $velmora" >&2; exit 1; }

# mean absolute difference and share over 64 of two same-size pictures
measure() {
    local a="$1" b="$2"
    local mae share
    mae=$(compare -metric MAE "$a" "$b" null: 2>&1 | sed -E 's/.*\((.*)\)/\1/')
    share=$(convert "$a" "$b" -compose difference -composite -separate -evaluate-sequence max \
        -threshold 25.1% -format "%[fx:mean]" info:)
    printf "%6.2f %6.2f%%" "$(echo "$mae * 255" | bc -l)" "$(echo "$share * 100" | bc -l)"
}

# A picture on `bg`, at `size`, blurred.
prepare() {
    local in="$1" out="$2" size="$3" bg="$4"
    convert "$in" -background "$bg" -alpha remove -alpha off -resize "${size}!" -blur 0x1 "$out"
}

rows=()
printf "%-34s %-14s %22s\n" file reference "MAD   share>64"
for f in "$corpus"/wmf/*.wmf "$corpus"/emf/*.emf; do
    name="$(basename "$f")"
    feature="$(awk -F'\t' -v n="${f#"$corpus"/}" '$1 == n {print $3}' "$corpus/MANIFEST.tsv")"
    case "$feature" in corrupt*) continue ;; esac
    ours="$work/$name.ours.png"
    refs=()
    if [[ "$name" == *.wmf ]]; then
        bg="#F0F0F0"
        "$velmora" convert "$f" "$ours" >/dev/null 2>&1 || { echo "$name: velmora failed"; continue; }
        convert -background none "$f" "$work/$name.im.png" 2>/dev/null && refs+=("$work/$name.im.png")
        wmf2svg -o "$work/$name.svg" "$f" 2>/dev/null &&
            rsvg-convert "$work/$name.svg" -o "$work/$name.wmf2svg.png" 2>/dev/null &&
            refs+=("$work/$name.wmf2svg.png")
    else
        bg="#F0F0F0"
        "$velmora" convert "$f" "$ours" >/dev/null 2>&1 || { echo "$name: velmora failed"; continue; }
        emf2svg-conv -w 1000 -h 1000 -i "$f" -o "$work/$name.svg" 2>/dev/null &&
            rsvg-convert "$work/$name.svg" -o "$work/$name.emf2svg.png" 2>/dev/null &&
            refs+=("$work/$name.emf2svg.png")
    fi
    tiles=()
    for ref in "${refs[@]}"; do
        size="$(identify -format "%wx%h" "$ref")"
        prepare "$ours" "$work/a.png" "$size" "$bg"
        prepare "$ref" "$work/b.png" "$size" "$bg"
        tag="${ref#"$work/$name."}"
        printf "%-34s %-14s %22s\n" "$name" "${tag%.png}" "$(measure "$work/a.png" "$work/b.png")"
    done
    # One row of the contact sheet: ours and the references, 300 pixels high.
    for img in "$ours" "${refs[@]}"; do
        t="$work/tile-$(basename "$img")"
        convert "$img" -background "$bg" -alpha remove -alpha off -resize x300 -bordercolor gray60 -border 2 "$t"
        tiles+=("$t")
    done
    convert "${tiles[@]}" +append -gravity NorthWest -background white -splice 0x18 \
        -annotate +4+2 "$name: ours, then ${#refs[@]} reference(s)" "$work/row-$name.png"
    rows+=("$work/row-$name.png")
done
convert "${rows[@]}" -background white -append "$work/contact-sheet.png"
echo "contact sheet: $work/contact-sheet.png"
