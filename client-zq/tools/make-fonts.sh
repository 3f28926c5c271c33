#!/usr/bin/env bash
# Writes client-zq/src/ui/fonts.css, the page's font faces: every weight of each family cut into one
# face per script subset, each a WOFF2 file inlined as a base64 data URI with its unicode-range, so the
# page never asks for a font and a browser only decodes the subsets a text uses.
#
#   client-zq/tools/make-fonts.sh [--plex DIR | --keep-plex] [--space-grotesk DIR]
#
# IBM Plex Mono comes from Debian's texlive-fonts-extra (the OpenType files of its "plex" package);
# without --plex the script downloads that package (about 500 MB) with apt-get into a temporary folder
# and unpacks only those three files; --keep-plex keeps the Plex faces already in fonts.css as they are.
# Space Grotesk has no Debian package: it comes from npm's @fontsource/space-grotesk, installed with
# `npm ci` from client-zq/tools/fonts/package-lock.json (so the version and its hash are pinned) into a
# temporary folder, or from --space-grotesk DIR holding that package. Its WOFF2 files come per script
# subset and weight; each is cut again to the page's own range for its subset.
#
# Needs (Debian): woff2 (woff2_compress), python3-fonttools and python3-brotli (the subsetter and its
# WOFF2 reader, run by /usr/bin/python3), npm.
# The output is committed: the build and CI only read it. Run again after changing a subset or a font.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out="$here/../src/ui/fonts.css"
plex_dir=""
keep_plex=0
grotesk_dir=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --plex) plex_dir="$2"; shift 2 ;;
    --keep-plex) keep_plex=1; shift ;;
    --space-grotesk) grotesk_dir="$2"; shift 2 ;;
    *) echo "usage: $0 [--plex DIR | --keep-plex] [--space-grotesk DIR]" >&2; exit 2 ;;
  esac
done

python=/usr/bin/python3
command -v woff2_compress >/dev/null || { echo "make-fonts: woff2_compress missing (apt-get install woff2)" >&2; exit 1; }
"$python" -c 'import fontTools.subset' 2>/dev/null ||
  { echo "make-fonts: fontTools missing (apt-get install python3-fonttools)" >&2; exit 1; }
"$python" -c 'import brotli' 2>/dev/null ||
  { echo "make-fonts: brotli missing, fontTools cannot read WOFF2 (apt-get install python3-brotli)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ -z "$grotesk_dir" ]]; then
  command -v npm >/dev/null || { echo "make-fonts: npm missing (it comes with Node.js)" >&2; exit 1; }
  mkdir -p "$work/npm"
  cp "$here/fonts/package.json" "$here/fonts/package-lock.json" "$work/npm/"
  (cd "$work/npm" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  grotesk_dir="$work/npm/node_modules/@fontsource/space-grotesk"
fi

kept_plex=""
if [[ $keep_plex -eq 1 ]]; then
  kept_plex=$(grep "^@font-face{font-family:'IBM Plex Mono'" "$out")
  [[ -n "$kept_plex" ]] || { echo "make-fonts: no Plex faces in $out to keep" >&2; exit 1; }
elif [[ -z "$plex_dir" ]]; then
  (cd "$work" && apt-get download texlive-fonts-extra >/dev/null)
  plex_dir="$work/plex"
  mkdir -p "$plex_dir"
  inside=./usr/share/texlive/texmf-dist/fonts/opentype/ibm/plex
  dpkg-deb --fsys-tarfile "$work"/texlive-fonts-extra_*.deb |
    tar -x -C "$plex_dir" --strip-components=9 \
      "$inside/IBMPlexMono-Regular.otf" "$inside/IBMPlexMono-Medium.otf" "$inside/IBMPlexMono-SemiBold.otf"
  rm -f "$work"/texlive-fonts-extra_*.deb
fi

# The script subsets and their code points, in the order their faces are declared.
declare -A range=(
  [cyrillic-ext]="U+0460-052F,U+1C80-1C88,U+20B4,U+2DE0-2DFF,U+A640-A69F,U+FE2E-FE2F"
  [cyrillic]="U+0301,U+0400-045F,U+0490-0491,U+04B0-04B1,U+2116"
  [vietnamese]="U+0102-0103,U+0110-0111,U+0128-0129,U+0168-0169,U+01A0-01A1,U+01AF-01B0,U+0300-0301,U+0303-0304,U+0308-0309,U+0323,U+0329,U+1EA0-1EF9,U+20AB"
  [latin-ext]="U+0100-02BA,U+02BD-02C5,U+02C7-02CC,U+02CE-02D7,U+02DD-02FF,U+0304,U+0308,U+0329,U+1D00-1DBF,U+1E00-1E9F,U+1EF2-1EFF,U+2020,U+20A0-20AB,U+20AD-20C0,U+2113,U+2C60-2C7F,U+A720-A7FF"
  [latin]="U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,U+2000-206F,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD"
)

faces=0
css="$work/fonts.css"
families=""
: >"$css"

# face FAMILY WEIGHT SOURCE SUBSET...: SOURCE may name the subset as {subset} (one file per subset).
face() {
  local family=$1 weight=$2 pattern=$3
  shift 3
  local subset
  for subset in "$@"; do
    local source=${pattern//\{subset\}/$subset}
    [[ -f "$source" ]] || { echo "make-fonts: missing $source" >&2; exit 1; }
    local ext=${source##*.}
    [[ $ext == woff2 ]] && ext=ttf
    local cut="$work/cut-${family// /}-$weight-$subset.$ext"
    "$python" -m fontTools.subset "$source" --unicodes="${range[$subset]}" --layout-features='*' \
      --name-IDs='*' --name-languages='*' --notdef-outline --flavor= --output-file="$cut"
    woff2_compress "$cut" >/dev/null
    local data
    data=$(base64 -w0 "${cut%.*}.woff2")
    printf "@font-face{font-family:'%s';font-style:normal;font-weight:%s;font-display:swap;src:url(data:font/woff2;base64,%s) format('woff2');unicode-range:%s}\n" \
      "$family" "$weight" "$data" "${range[$subset]}" >>"$css"
    faces=$((faces + 1))
  done
  [[ "$families" == *"$family"* ]] || families="${families:+$families and }$family"
}

for weight in 400 500 600 700; do
  face "Space Grotesk" "$weight" "$grotesk_dir/files/space-grotesk-{subset}-$weight-normal.woff2" vietnamese latin-ext latin
done
if [[ -n "$kept_plex" ]]; then
  printf '%s\n' "$kept_plex" >>"$css"
  faces=$((faces + $(printf '%s\n' "$kept_plex" | wc -l)))
  families="${families:+$families and }IBM Plex Mono"
else
  for w in "400 Regular" "500 Medium" "600 SemiBold"; do
    set -- $w
    face "IBM Plex Mono" "$1" "$plex_dir/IBMPlexMono-$2.otf" cyrillic-ext cyrillic vietnamese latin-ext latin
  done
fi

{
  echo "/* Font faces of the page, written by client-zq/tools/make-fonts.sh: do not edit by hand."
  echo "   $families: SIL Open Font License 1.1, texts in client-zq/src/ui/fonts/. */"
  cat "$css"
} >"$out"
echo "make-fonts: $faces faces, $(stat -c %s "$out") bytes in $out"
