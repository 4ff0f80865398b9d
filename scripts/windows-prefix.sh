# Sourced by the scripts that cross-build libraries for the Windows programs
# (build-windows-deps.sh, build-windows-sqlite.sh): the cache of finished
# prefixes, one build at a time per cache, and fetching Debian's sources.
#
# The caller sets NAME (for its messages) before sourcing, then:
#   require_tools TOOL...          stops when one is missing
#   begin_prefix KEY TAG           prints the prefix and exits when KEY is
#                                  cached; else takes the cache's lock (TAG
#                                  tells the scripts' locks apart) and sets
#                                  PREFIX, WORK (removed at exit) and STAGE
#   fetch PACKAGE VERSION          unpacks a source into WORK, prints its folder
#   finish_prefix COMPILER_TEXT    records the versions, moves STAGE to PREFIX
#                                  and prints PREFIX as the last line
# Every prefix lives in ${QUILLFEN_WIN64_DEPS_CACHE:-~/.cache/quillfen-win64-deps}.

HOST=x86_64-w64-mingw32
CACHE=${QUILLFEN_WIN64_DEPS_CACHE:-$HOME/.cache/quillfen-win64-deps}

log() { echo "$NAME: $*" >&2; }
die() { log "$*"; exit 1; }

require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "$tool is missing; run scripts/install-deps.sh"
  done
}

# The version of a Linux development package: the cache keys name them.
linux_version() { # <Linux dev package>
  dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true
}

reuse_prefix() {
  if [ -f "$PREFIX/.complete" ]; then
    log "reusing $PREFIX"
    echo "$PREFIX"
    exit 0
  fi
}

begin_prefix() { # <key> <lock tag, "" for the first script's>
  local key=${1//[^A-Za-z0-9._+-]/_} tag=${2:+-$2}
  PREFIX=$CACHE/$key
  reuse_prefix
  mkdir -p "$CACHE"
  # One build at a time per cache: a second caller waits, then finds the prefix.
  exec 9>"$CACHE/.lock$tag"
  flock 9
  reuse_prefix
  WORK=$(mktemp -d "$CACHE/.work$tag.XXXXXX")
  STAGE=$WORK/prefix
  trap 'rm -rf "$WORK"' EXIT
  mkdir -p "$STAGE/include" "$STAGE/lib"
  log "building into $PREFIX"
  start=$SECONDS
}

# The sources fetched are the wanted version when the archive still has it,
# otherwise the newest it offers that can be fetched; versions.txt in the
# prefix records what was built.
candidates() { # <source package> <wanted version>: versions to try, in order
  local offered
  offered=$(apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}')
  [ -n "$offered" ] || die "apt offers no source of $1; is there a deb-src entry? (scripts/install-deps.sh adds one)"
  if [ -n "$2" ] && grep -qxF -- "$2" <<<"$offered"; then echo "$2"; fi
  sort -Vr <<<"$offered" | grep -vxF -- "${2:-none}" || true
}

fetch() { # <source package> <wanted version> -> prints the unpacked folder
  local dir version
  for version in $(candidates "$1" "$2"); do
    if (cd "$WORK" && apt-get source -qq "$1=$version" >"$WORK/$1.fetch.log" 2>&1); then
      dir=$(find "$WORK" -maxdepth 1 -type d -name "$1-*" | head -n1)
      [ -n "$dir" ] || die "no unpacked source of $1"
      [ "$version" = "$2" ] || log "$1 $2 is no longer offered; building $version"
      echo "$1 $version" >>"$WORK/built.txt"
      echo "$dir"
      return
    fi
    rm -rf "$WORK/$1"[-_]*
    log "apt-get source $1=$version failed: $(grep -m1 '^E:' "$WORK/$1.fetch.log" || true)"
  done
  die "no source of $1 could be fetched"
}

finish_prefix() { # <compiler text>
  { cat "$WORK/built.txt"; echo "compiler $1"; } >"$STAGE/versions.txt"
  touch "$STAGE/.complete"
  rm -rf "$PREFIX"
  mv "$STAGE" "$PREFIX"
  log "done in $((SECONDS - start)) s: $PREFIX"
  echo "$PREFIX"
}
