# Sourced by the cross-build dependency scripts: unpacks Debian's capnproto
# source package, the same version as the build machine's capnp, so that the
# generated code and the cross-built library agree.
#
# usage: capnproto_source DIR VERSION   (leaves the source in DIR/capnproto)
# Needs dpkg-dev, and sudo_cmd set as in the calling script.

# Debian 12 lists its suites in deb822 form (sources.list.d/*.sources); older
# set-ups use one-line entries in sources.list. Only stanzas of this release's
# suites are mirrored, so third-party repositories without sources stay out.
capnproto_deb_src() {
  local codename tmp found f
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  if apt-cache showsrc capnproto 2>/dev/null | grep -q '^Package: capnproto'; then
    return 0  # sources already known
  fi
  if grep -rqsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list ||
    grep -rqsE '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources; then
    "${sudo_cmd[@]}" apt-get update
    return 0
  fi
  echo "Adding deb-src entries for $codename"
  tmp=$(mktemp)
  found=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk -v codename="$codename" '
      function flush() {
        if (stanza != "" && is_deb && suite_ok) printf "%s\n", stanza
        stanza = ""; is_deb = 0; suite_ok = 0
      }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ { if ($0 ~ /[[:space:]]deb([[:space:]]|$)/) is_deb = 1; stanza = stanza "Types: deb-src\n"; next }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == codename || index($i, codename "-") == 1) suite_ok = 1 }
      { stanza = stanza $0 "\n" }
      END { flush() }
    ' "$f" >>"$tmp"
  done
  if [ -s "$tmp" ]; then
    "${sudo_cmd[@]}" install -m 644 "$tmp" /etc/apt/sources.list.d/qor-deb-src.sources
    found=1
  fi
  if [ -f /etc/apt/sources.list ]; then
    grep -E "^[[:space:]]*deb[[:space:]].*[[:space:]]${codename}(-[a-z]+)?[[:space:]]" /etc/apt/sources.list |
      sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' >"$tmp" || true
    if [ -s "$tmp" ]; then
      "${sudo_cmd[@]}" install -m 644 "$tmp" /etc/apt/sources.list.d/qor-deb-src.list
      found=1
    fi
  fi
  rm -f "$tmp"
  if [ "$found" -eq 0 ]; then
    echo "no Debian $codename entry found to add deb-src for" >&2
    return 1
  fi
  "${sudo_cmd[@]}" apt-get update
}

capnproto_source() {
  local dir=$1 version=$2
  capnproto_deb_src
  (cd "$dir" && apt-get source --download-only capnproto="$version" >/dev/null &&
    dpkg-source -x capnproto_*.dsc capnproto >/dev/null)
}
