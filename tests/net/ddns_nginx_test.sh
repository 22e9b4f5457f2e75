#!/usr/bin/env bash
# Dynamic DNS against nginx standing for the provider on the LAN: HTTPS with a
# certificate from a test CA that only the board trusts, Basic authentication,
# the User-Agent, the periodic update, the escaped host name and the refusals.
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"
tb_init
# The address is set up front: the network service starting beside the DDNS
# client would race its first update, which is retried only a period later.
ip -n "$C" link set dev lo up
ip -n "$C" addr add 10.77.0.2/24 dev eth0
ip -n "$C" link set dev eth0 up

host=members.dyndns.org
tb_hosts "$host" 10.77.0.1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=Test CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$host" \
  -keyout "$work/srv.key" -out "$work/srv.csr" 2>/dev/null
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 1 -extfile <(echo "subjectAltName=DNS:$host") -out "$work/srv.pem" 2>/dev/null
echo "cam:$(openssl passwd -apr1 secret)" >"$work/htpasswd"
mkdir -p "$work/nginx"
printf 'good 10.77.0.2\n' >"$work/good.txt"
cat >"$work/nginx.conf" <<CONF
daemon off;
# The workers read the work folder (mode 0700) and the password file.
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  log_format upd '\$remote_user \$request_uri "\$http_authorization"';
  log_format agent '\$http_user_agent';
  access_log $work/access.log upd;
  access_log $work/agents.log agent;
  server {
    listen 10.77.0.1:443 ssl;
    ssl_certificate $work/srv.pem;
    ssl_certificate_key $work/srv.key;
    location = /nic/update {
      auth_basic "ddns";
      auth_basic_user_file $work/htpasswd;
      # A file, not "return": return acts before the access phase and would skip the check.
      default_type text/plain;
      alias $work/good.txt;
    }
  }
}
CONF
tb_peer nginx /usr/sbin/nginx -c "$work/nginx.conf"
tb_wait 10 ip netns exec "$L" bash -c 'exec 3<>/dev/tcp/10.77.0.1/443' || fail "nginx did not listen"

ddns() { # ddns DOMAIN USER PASSWORD TYPE PERIOD: the section as JSON
  jq -nc --arg d "$1" --arg u "$2" --arg p "$3" --arg t "$4" --argjson n "$5" \
    '{ddns: {enabled: true, domain: $d, username: $u, password: $p, type: $t, period: $n}}'
}
board=$(tb_board cam)
tb_config "$board" "$(ddns cam.example.test cam secret dyndns 1)"
requests() { grep -c "$1" "$work/access.log" 2>/dev/null || true; }

# Without the test CA in the board's bundle: a TLS error, and nginx sees nothing.
tb_console "$board" ddns
# A starved machine may end a try at the client's one-second connection limit (the name lookup
# and the TCP connection; before the limit left the handshake out, six tries in a row under a
# sanitizer beside thirty other tests): the tries come a minute apart, and five are waited for.
tb_wait 255 grep -q "failed to update DDNS service: .*SSL" "$work/console.log" ||
  fail "no TLS error: $(tb_log console | grep -i ddns)"
[ "$(requests /nic/update)" = 0 ] || fail "a request reached nginx without trust"
tb_console_close || fail "console exit"

# Trusted: one update at start and one a minute later, as cam.
cat "$work/ca.pem" >"$board/etc/ssl/certs/ca-certificates.crt"
tb_console "$board" ddns
line='cam /nic/update?hostname=cam.example.test "Basic Y2FtOnNlY3JldA=="'
# The same limit may end the first try here too; the next comes a minute later.
tb_wait 135 grep -qxF "$line" "$work/access.log" || fail "no update: $(cat "$work/access.log")"
start=$(date +%s)
tb_wait 75 bash -c "[ \$(grep -cxF '$line' '$work/access.log') -ge 2 ]" || fail "no second update"
took=$(($(date +%s) - start))
[ "$took" -ge 55 ] && [ "$took" -le 70 ] || fail "second update after $took s"
errors=$(grep "failed to update" "$work/console.log" | grep -v "Timeout was reached" || true)
[ -z "$errors" ] || fail "an error was logged: $errors"
grep -qxE 'hovar/[0-9]+\.[0-9]+\.[0-9]+' "$work/agents.log" || fail "no User-Agent: $(cat "$work/agents.log")"

# The rest through configuration changes, each a restart.
[ "$(tb_cmd "set $(ddns cam.example.test cam secret dyndns 0)")" = "DDNS period must be greater than 0" ] ||
  fail "period 0 accepted"
[ "$(tb_cmd "set $(ddns cam.example.test cam wrong dyndns 1)")" = null ] || fail "set"
tb_wait 10 grep -q "failed to update DDNS service: <html>" "$work/console.log" || fail "no refusal"
[ "$(tb_cmd "set $(ddns 'a&myip=6.6.6.6 x' '' secret dyndns 1)")" = null ] || fail "set"
tb_wait 10 grep -qxF -e '- /nic/update?hostname=a%26myip%3D6.6.6.6%20x "-"' "$work/access.log" ||
  fail "escaped, no authorization: $(tail -2 "$work/access.log")"
before=$(requests /nic/update)
[ "$(tb_cmd "set $(ddns cam.example.test cam secret other 1)")" = null ] || fail "set"
tb_wait 10 grep -q "DDNS config error: unsupported DDNS provider other" "$work/console.log" ||
  fail "other provider"
sleep 2
[ "$(requests /nic/update)" = "$before" ] || fail "a request for another provider"
tb_console_close || fail "console exit"
! grep -q secret "$work/console.log" "$work/console.out" || fail "the password was printed"
echo PASS
