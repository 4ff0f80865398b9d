#!/usr/bin/env bash
# Cross-builds the libraries the Windows programs link statically — OpenSSL,
# libcurl (with OpenSSL), RE2 and utf8proc — from Debian's own source packages,
# of the same versions the Linux build uses, with the mingw-w64 toolchain.
#
# The result is a prefix (include/, lib/) in a cache folder outside the clone,
# named after the package versions, the compiler and the recipe's version:
#   ${QUILLFEN_WIN64_DEPS_CACHE:-~/.cache/quillfen-win64-deps}/<key>
# A prefix that is already there is reused as it is. The prefix's path is the
# last line this script prints on standard output.
#
# Needs: dpkg-dev, a deb-src entry (scripts/install-deps.sh adds both), perl,
# make, python3 and unicode-data (RE2 regenerates its Unicode tables from it).
set -euo pipefail

JOBS=${JOBS:-$(nproc)}
NAME=build-windows-deps
# shellcheck source=scripts/windows-prefix.sh
source "$(dirname "${BASH_SOURCE[0]}")/windows-prefix.sh"
CC_W=$HOST-gcc-posix
CXX_W=$HOST-g++-posix
AR_W=$HOST-ar
RANLIB_W=$HOST-ranlib
require_tools "$CC_W" "$CXX_W" "$AR_W" apt-get apt-cache dpkg-source perl make python3

V_OPENSSL=$(linux_version libssl-dev)
V_CURL=$(linux_version libcurl4-openssl-dev)
V_RE2=$(linux_version libre2-dev)
V_UTF8PROC=$(linux_version libutf8proc-dev)
COMPILER=$($CXX_W -dumpversion)
# Raise RECIPE when the build steps below change what gets built.
RECIPE=1
begin_prefix "openssl-${V_OPENSSL}_curl-${V_CURL}_re2-${V_RE2}_utf8proc-${V_UTF8PROC}_gcc-${COMPILER}_r${RECIPE}" ""

# --- utf8proc: one C file ---------------------------------------------------
src=$(fetch utf8proc "$V_UTF8PROC")
$CC_W -O2 -DUTF8PROC_STATIC -c "$src/utf8proc.c" -o "$WORK/utf8proc.o"
$AR_W rcs "$STAGE/lib/libutf8proc.a" "$WORK/utf8proc.o"
cp "$src/utf8proc.h" "$STAGE/include/"
log "utf8proc done ($((SECONDS - start)) s)"

# --- RE2: its own Makefile, tables regenerated from Debian's unicode-data -----
src=$(fetch re2 "$V_RE2")
make -C "$src" -j"$JOBS" obj/libre2.a REBUILD_TABLES=1 \
  CXX="$CXX_W" AR="$AR_W" ARFLAGS=rsc CXXFLAGS="-O2 -std=c++17" LDFLAGS= >"$WORK/re2.log" 2>&1 \
  || { tail -n 40 "$WORK/re2.log" >&2; die "RE2 build failed"; }
cp "$src/obj/libre2.a" "$STAGE/lib/"
mkdir -p "$STAGE/include/re2"
cp "$src"/re2/{re2.h,set.h,stringpiece.h,filtered_re2.h} "$STAGE/include/re2/"
log "re2 done ($((SECONDS - start)) s)"

# --- OpenSSL: libraries and headers only --------------------------------------
src=$(fetch openssl "$V_OPENSSL")
(
  cd "$src"
  ./Configure mingw64 no-shared no-tests --cross-compile-prefix="$HOST-" \
    --prefix="$STAGE" --libdir=lib CC=gcc-posix >"$WORK/openssl.log" 2>&1
  make -j"$JOBS" build_libs >>"$WORK/openssl.log" 2>&1
  make install_dev >>"$WORK/openssl.log" 2>&1
) || { tail -n 40 "$WORK/openssl.log" >&2; die "OpenSSL build failed"; }
rm -f "$STAGE"/lib/*.dll.a
log "openssl done ($((SECONDS - start)) s)"

# --- libcurl with OpenSSL: only what the engine speaks -------------------------
src=$(fetch curl "$V_CURL")
(
  cd "$src"
  # The unpacked tree carries the patches for Debian's GnuTLS and NSS
  # flavours last; the OpenSSL flavour is built without them, as Debian does.
  for flavour in 99_nss 90_gnutls; do
    f=debian/patches/$flavour.patch
    if [ -f "$f" ] && patch -R -p1 -s --dry-run <"$f" >/dev/null 2>&1; then patch -R -p1 -s <"$f"; fi
  done
  # Debian's patches change configure.ac and Makefile.am files; the generated
  # files must stay newer, in autotools' order, so that make never tries to
  # rerun autotools (which the build does not need).
  touch aclocal.m4 && sleep 1
  touch configure lib/curl_config.h.in && sleep 1
  find . -name Makefile.in -exec touch {} +
  CC="$CC_W" AR="$AR_W" RANLIB="$RANLIB_W" \
  CPPFLAGS="-I$STAGE/include" LDFLAGS="-L$STAGE/lib" \
  LIBS="-lcrypt32 -lbcrypt -lws2_32" \
  ./configure --host=$HOST --prefix="$STAGE" --disable-shared --enable-static \
    --with-openssl="$STAGE" --without-zlib --without-brotli --without-zstd \
    --without-libpsl --without-libidn2 --without-nghttp2 --without-nghttp3 \
    --without-libssh2 --without-librtmp --without-ngtcp2 --without-msh3 \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
    --disable-tftp --disable-pop3 --disable-imap --disable-smtp --disable-gopher \
    --disable-mqtt --disable-smb --disable-file --disable-ftp --disable-manual \
    --disable-dependency-tracking >"$WORK/curl.log" 2>&1
  make -C lib -j"$JOBS" >>"$WORK/curl.log" 2>&1
  make -C lib install >>"$WORK/curl.log" 2>&1
  make -C include install >>"$WORK/curl.log" 2>&1
) || { tail -n 40 "$WORK/curl.log" >&2; die "curl build failed"; }
log "curl done ($((SECONDS - start)) s)"

finish_prefix "$CXX_W $COMPILER"
