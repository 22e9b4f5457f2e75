#!/usr/bin/env bash
# ONVIF sharing the web port: no listener of its own, the web server forwards
# "/onvif/" over the bus, the same requests answer as on the own port (npm
# onvif client included), and a disabled service answers "query fail".
source "${HOVAR_SOURCE_DIR:?}/tests/onvif/onvif_lib.sh"
tb_init
board=$(onvif_board)
admin_pw=$(cat "$board/run/admin-password")
onvif_port=80
tb_config "$board" '{"onvif": {"port": 80}, "httpd": {"port_http": 80, "port_https": 443}}'
tb_console "$board" network http onvif
onvif_network_up
tb_wait 15 bash -c "[ \$(ip netns exec '$C' ss -Hltn 'sport = :80' | grep -c LISTEN) -ge 1 ]" ||
  fail "no web listener: $(tb_log | tail -5)"
[ "$(listening 80)" = 1 ] || fail "$(listening 80) listeners on the web port"
[ "$(listening 8000)" = 0 ] || fail "an ONVIF listener of its own"

status=$(ip netns exec "$L" curl -s -m 10 -o "$work/reply" -w '%{http_code}' "http://$cam_ip/onvif/device_service")
xml_ok
[ "$status" = 200 ] && [ "$(faultstring)" = "this is a soap service - you have to POST soap requests" ] ||
  fail "GET through the web port: $status $(head -c 300 "$work/reply")"

post /onvif/device_service "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body><GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></e:Body></e:Envelope>"
xml_ok
[ "$status" = 200 ] && [ "$(xpath 'namespace-uri(/*)')" = http://www.w3.org/2003/05/soap-envelope ] ||
  fail "SOAP 1.1 through the web port: $status"
times=$(soap12 '' '<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>')
post /onvif/other "$times"
xml_ok
[ "$(faultstring)" = 'unknown path "/onvif/other"' ] || fail "unknown path: $(faultstring)"
post /onvif/media_service/x "$(soap12 '' '<GetServiceCapabilities/>')"
xml_ok
[ "$status" = 200 ] && [ "$(xpath "string(//*[local-name()='ProfileCapabilities']/@MaximumNumberOfProfiles)")" = 3 ] ||
  fail "media row: $status"
head -c 307200 /dev/zero | tr '\0' 'x' >"$work/big"
status=$(ip netns exec "$L" curl -s -m 10 -o "$work/reply" -w '%{http_code}' --data-binary "@$work/big" \
  "http://$cam_ip/onvif/device_service") || true
case "$(faultstring)" in "could not read POST:: "*) ;; *) fail "oversized body through the web port: $status" ;; esac

ip netns exec "$L" env NODE_PATH="$node_dir/node_modules" timeout 60 node "$node_dir/onvif_client.js" \
  "$cam_ip" 80 admin "$admin_pw" wss time info >"$work/client.out" 2>&1 || true
[ "$(jq -r 'select(.step == "info") | .value.manufacturer' "$work/client.out")" = ZORVA ] ||
  fail "npm onvif through the web port: $(cat "$work/client.out")"

# The web server leaves port 80: ONVIF answers there on a listener of its own.
[ "$(tb_cmd 'set {"httpd": {"port_http": 8080, "port_https": 443}}')" = null ] || fail "moving the web server refused"
tb_wait 15 bash -c "[ \$(ip netns exec '$C' ss -Hltn 'sport = :8080' | grep -c LISTEN) -ge 1 ]" ||
  fail "no web listener on 8080: $(tb_log | tail -5)"
tb_wait 15 bash -c "ip netns exec '$L' curl -s -m 5 -o /dev/null 'http://$cam_ip/onvif/device_service'" ||
  fail "no ONVIF listener on 80 after the web server left: $(tb_log | tail -5)"
post /onvif/device_service "$times"
xml_ok
[ "$status" = 200 ] && [ "$(xpath "local-name(//*[local-name()='Body']/*)")" = GetSystemDateAndTimeResponse ] ||
  fail "ONVIF on its own port 80: $status $(head -c 300 "$work/reply")"
status=$(ip netns exec "$L" curl -s -m 10 -o /dev/null -w '%{http_code}' "http://$cam_ip:8080/onvif/device_service")
[ "$status" = 404 ] || fail "the web server on 8080 still routes ONVIF: $status"
# And back: the web server has port 80 again and forwards ONVIF.
[ "$(tb_cmd 'set {"httpd": {"port_http": 80, "port_https": 443}}')" = null ] || fail "moving the web server back refused"
tb_wait 15 bash -c "[ \$(ip netns exec '$C' ss -Hltn 'sport = :8080' | grep -c LISTEN) = 0 ]" ||
  fail "the web server stays on 8080"
tb_wait 15 bash -c "[ \$(ip netns exec '$C' ss -Hltn 'sport = :80' | grep -c LISTEN) = 1 ] &&
  ip netns exec '$L' curl -s -m 5 'http://$cam_ip/' -o /dev/null" || fail "no web listener back on 80: $(tb_log | tail -5)"
post /onvif/device_service "$times"
[ "$status" = 200 ] || fail "ONVIF through the web port again: $status"
grep -q "Started SOAP listener at 80" "$work/console.log" || fail "ONVIF never listened on 80 itself"

[ "$(tb_cmd 'set {"onvif": {"enabled": false, "port": 80}}')" = null ] || fail "disabling refused"
tb_wait 5 bash -c "grep -q 'onvif disabled' '$work/console.log'" || fail "not disabled"
status=$(ip netns exec "$L" curl -s -m 10 -o "$work/reply" -w '%{http_code}' "http://$cam_ip/onvif/device_service")
[ "$status" = 500 ] && grep -q 'query fail' "$work/reply" && grep -q 'not found' "$work/reply" ||
  fail "disabled: $status $(cat "$work/reply")"

tb_console_close || fail "the console failed to stop"
echo PASS
