#!/usr/bin/env bash
# Prints apt source entries that add the "contrib" and "non-free" components for every mirror
# and suite that FILE takes "main" from, in FILE's own format: deb822 for a .sources file,
# one-line entries otherwise. Components an entry already has are not repeated; prints nothing
# when there is nothing to add.
# Usage: scripts/contrib-sources.sh FILE
set -euo pipefail
file=$1

if [[ $file == *.sources ]]; then
  # Stanzas are separated by blank lines; a line that starts with white space continues the
  # field before it (an inline Signed-By key, for one). Fields other than the ones rewritten
  # here (Signed-By, Architectures, ...) are copied as they are.
  awk '
    function missing(list,   out) {
      out = ""
      if (list !~ /(^|[ \t])contrib([ \t]|$)/) out = "contrib"
      if (list !~ /(^|[ \t])non-free([ \t]|$)/) out = out (out == "" ? "" : " ") "non-free"
      return out
    }
    function flush(   i, add) {
      add = missing(components)
      if (types ~ /(^|[ \t])deb([ \t]|$)/ && components ~ /(^|[ \t])main([ \t]|$)/ &&
          tolower(enabled) != "no" && uris != "" && suites != "" && add != "") {
        if (printed) print ""
        print "Types: deb"
        print "URIs: " uris
        print "Suites: " suites
        print "Components: " add
        for (i = 1; i <= nkept; i++) print kept[i]
        printed = 1
      }
      types = components = enabled = uris = suites = field = ""
      keep = 0; nkept = 0
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ { if (keep) kept[++nkept] = $0; next }
    {
      field = tolower(substr($0, 1, index($0, ":") - 1))
      value = substr($0, index($0, ":") + 1)
      sub(/^[ \t]+/, "", value); sub(/[ \t]+$/, "", value)
      keep = 0
      if (field == "types") types = value
      else if (field == "components") components = value
      else if (field == "enabled") enabled = value
      else if (field == "uris") uris = value
      else if (field == "suites") suites = value
      else { kept[++nkept] = $0; keep = 1 }
    }
    END { flush() }
  ' "$file"
else
  # deb [options] URI SUITE COMPONENT...
  awk '
    $1 != "deb" { next }
    {
      options = ""; i = 2
      if ($2 ~ /^\[/) {
        while (i <= NF) { options = options " " $i; if ($i ~ /\]$/) { i++; break } i++ }
      }
      uri = $i; suite = $(i + 1); main = 0; contrib = 0; nonfree = 0
      for (j = i + 2; j <= NF; j++) {
        if ($j == "main") main = 1
        else if ($j == "contrib") contrib = 1
        else if ($j == "non-free") nonfree = 1
      }
      add = (contrib ? "" : " contrib") (nonfree ? "" : " non-free")
      if (main && add != "") print "deb" options " " uri " " suite add
    }
  ' "$file"
fi
