#!/usr/bin/env bash
# The quillane-publish tree on nginx: makes the site configuration, or runs a private nginx.
#
#   quillane-nginx.sh site --tree DIR [--listen ADDR] [--time-listen ADDR] [--key-file FILE]
#       Prints the site (http context) for /etc/nginx/sites-available/; see docs/deploy.md.
#   quillane-nginx.sh run --prefix DIR --tree DIR --listen ADDR --time-listen ADDR
#                         [--key-file FILE] [--workers N] [--access-log]
#       Writes DIR/nginx.conf and runs nginx in the foreground with DIR as its prefix (pid,
#       logs, temporary files), for tests, benchmarks and trying a tree out. Stops on SIGTERM
#       (fast) or SIGQUIT (graceful). Without --key-file the keys come from the environment
#       (QUILLANE_SIGNING_KEY, QUILLANE_SIGNING_KEY_PREVIOUS).
#
# ADDR is HOST:PORT or PORT (default 127.0.0.1:39480 and 127.0.0.1:39481).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)

usage() { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

command=${1:-}
[ $# -gt 0 ] && shift
tree= listen=127.0.0.1:39480 time_listen=127.0.0.1:39481 key_file= prefix= workers=auto access_log=off
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || [ "$1" = --access-log ] || usage
  case $1 in
    --tree) tree=$2; shift 2 ;;
    --listen) listen=$2; shift 2 ;;
    --time-listen) time_listen=$2; shift 2 ;;
    --key-file) key_file=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --access-log) access_log=on; shift ;;
    *) usage ;;
  esac
done
[ -n "$tree" ] || usage
[ -d "$tree" ] || { echo "quillane-nginx: no folder $tree" >&2; exit 1; }
tree=$(cd "$tree" && pwd -P)
# The key file may not exist yet when the site is made; only make its name absolute.
case $key_file in
  '' | /*) ;;
  *) key_file=$PWD/$key_file ;;
esac

# Values go into the configuration between double quotes; refuse what would break out.
for value in "$tree" "$key_file" "$HERE" "$listen" "$time_listen"; do
  case $value in
    *'"'* | *'\'* | *'$'* | *';'* | *'{'* | *'}'* | *$'\n'*)
      echo "quillane-nginx: unusable character in $value" >&2; exit 1 ;;
  esac
done

site() {
  sed -e "s|@JS_DIR@|$HERE|" -e "s|@TREE@|$tree|" -e "s|@KEY_FILE@|$key_file|" \
      -e "s|@LISTEN@|$listen|" -e "s|@TIME_LISTEN@|$time_listen|" "$HERE/quillane-site.conf.in"
}

case $command in
  site) site ;;
  run)
    [ -n "$prefix" ] || usage
    mkdir -p "$prefix/logs" "$prefix/temp"
    prefix=$(cd "$prefix" && pwd -P)
    site >"$prefix/quillane-site.conf"
    user_line=
    # A root master hands the workers to "nobody", who may not read a private tree.
    [ "$(id -u)" -eq 0 ] && user_line="user root root;"
    access=off
    [ "$access_log" = on ] && access="$prefix/logs/access.log"
    cat >"$prefix/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_js_module.so;
$user_line
worker_processes $workers;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
env QUILLANE_SIGNING_KEY;
env QUILLANE_SIGNING_KEY_PREVIOUS;
env TZ;
events { worker_connections 4096; }
http {
    access_log $access;
    client_body_temp_path $prefix/temp/body;
    proxy_temp_path $prefix/temp/proxy;
    fastcgi_temp_path $prefix/temp/fastcgi;
    uwsgi_temp_path $prefix/temp/uwsgi;
    scgi_temp_path $prefix/temp/scgi;
    include $prefix/quillane-site.conf;
}
CONF
    exec nginx -p "$prefix" -e "$prefix/logs/error.log" -c "$prefix/nginx.conf" -g 'daemon off;'
    ;;
  *) usage ;;
esac
