#!/usr/bin/env bash
# Authorization and the device operations on the test bed, judged by the npm
# "onvif" client (WS-Security and Digest), Python's urllib Digest handler, curl
# and xmllint: device information, capabilities, services, scopes, the clock
# set by hand through the clock stand-in, and refusals by password and role.
source "${HOVAR_SOURCE_DIR:?}/tests/onvif/onvif_lib.sh"
tb_init
board=$(onvif_board "viewer:view-pass:user")
admin_pw=$(cat "$board/run/admin-password")
tb_console "$board" network onvif
onvif_network_up
tb_wait 10 bash -c "[ \$(ip netns exec '$C' ss -Hltn 'sport = :$onvif_port' | grep -c LISTEN) = 1 ]" ||
  fail "no listener on $onvif_port"

client() { # client USER PASSWORD MODE STEP...: one JSON line per step in $work/client.out
  ip netns exec "$L" env NODE_PATH="$node_dir/node_modules" timeout 60 node "$node_dir/onvif_client.js" \
    "$cam_ip" "$onvif_port" "$@" >"$work/client.out" 2>"$work/client.err" || true
}
step() { jq -c "select(.step == \"$1\")" "$work/client.out" | head -1; }
step_ok() { [ "$(step "$1" | jq -r .ok)" = true ] || fail "$1 failed: $(step "$1") $(cat "$work/client.err")"; }

for mode in wss digest; do
  client admin "$admin_pw" "$mode" time info capabilities services scopes
  for s in time info capabilities services scopes; do step_ok "$s"; done
  [ "$(step info | jq -r .value.manufacturer)" = ZORVA ] || fail "$mode: manufacturer $(step info)"
  [ "$(step info | jq -r .value.firmwareVersion)" = '"fw:1.0.18web:f306bf67"' ] ||
    fail "$mode: firmware $(step info)"
  [ "$(step scopes | jq -r '.value | length')" = 4 ] || fail "$mode: scopes $(step scopes)"

  client admin "wrong-$admin_pw" "$mode" time info
  step_ok time
  [ "$(step info | jq -r .ok)" = false ] || fail "$mode: a wrong password passed"
done
# Both clients' refusals, as the camera answered them.
client admin "wrong-$admin_pw" wss time info
[ "$(step info | jq -r .status)" = 400 ] || fail "WS-Security refusal: $(step info)"
step info | grep -qi 'notauthorized\|unauthorized' || fail "WS-Security refusal: $(step info)"
client admin "wrong-$admin_pw" digest time info
step info | grep -q '401' || fail "Digest refusal: $(step info)"

# No credentials: the Digest challenge.
get_users=$(soap12 '' '<GetUsers xmlns="http://www.onvif.org/ver10/device/wsdl"/>')
post /onvif/device_service "$get_users"
xml_ok
[ "$status" = 401 ] || fail "GetUsers without credentials: $status"
grep -qi '^www-authenticate: Digest realm="kblwpFpdt", qop="auth", nonce=' "$work/headers" ||
  fail "challenge: $(grep -i www-auth "$work/headers")"

# A user of role "user": device information yes, SetDNS no.
digest_post() { # digest_post USER PASSWORD BODY: status in $status, reply in $work/reply
  printf '%s' "$3" >"$work/request"
  ip netns exec "$L" "$py" "$src/tests/onvif/soap_digest.py" "http://$cam_ip:$onvif_port/onvif/device_service" \
    "$1" "$2" "$work/request" >"$work/digest.out"
  status=$(head -1 "$work/digest.out")
  tail -n +2 "$work/digest.out" >"$work/reply"
}
digest_post viewer view-pass "$(soap12 '' '<GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl"/>')"
xml_ok
[ "$status" = 200 ] || fail "viewer GetDeviceInformation: $status"
digest_post viewer view-pass "$(soap12 '' '<SetDNS xmlns="http://www.onvif.org/ver10/device/wsdl"><FromDHCP>false</FromDHCP></SetDNS>')"
xml_ok
[ "$status" = 400 ] && grep -q 'ter:OperationProhibited' "$work/reply" || fail "viewer SetDNS: $status $(cat "$work/reply")"

# Capabilities by category, and the device's service capabilities as attributes.
capabilities() { post /onvif/device_service "$(soap12 '' "<GetCapabilities xmlns=\"http://www.onvif.org/ver10/device/wsdl\">$1</GetCapabilities>")"; xml_ok; }
capabilities '<Category>PTZ</Category>'
[ "$status" = 400 ] || fail "PTZ: $status"
[ "$(xpath "string(//*[local-name()='Code']/*[local-name()='Value'])")" = Receiver ] &&
  [ "$(xpath "string(//*[local-name()='Code']/*[local-name()='Subcode']/*[local-name()='Value'])")" = ter:ActionNotSupported ] &&
  [ "$(xpath "string(//*[local-name()='Subcode']/*[local-name()='Subcode']/*[local-name()='Value'])")" = ter:NoSuchService ] ||
  fail "PTZ fault: $(cat "$work/reply")"
capabilities '<Category>Media</Category>'
[ "$(xpath "count(//*[local-name()='Capabilities']/*)")" = 1 ] && [ "$(xpath "local-name(//*[local-name()='Capabilities']/*)")" = Media ] ||
  fail "Media only: $(cat "$work/reply")"
post /onvif/device_service "$(soap12 '' '<GetServices xmlns="http://www.onvif.org/ver10/device/wsdl"><IncludeCapability>true</IncludeCapability></GetServices>')"
xml_ok
attrs=$(xpath "count(//*[local-name()='Service'][1]/*[local-name()='Capabilities']/*[local-name()='Capabilities']/*/@*)")
[ "$attrs" = 8 ] || fail "device capability attributes: $attrs"

# The npm client reads the camera's clock once, when it connects, and signs by
# it: after it sets the clock two weeks ahead it goes on calling, and sets the
# clock back, all with the shift it read first.
client admin "$admin_pw" wss time setManual="$(date -u -d '+14 days' +%Y-%m-%dT%H:%M:%SZ)" info \
  capabilities setManual="$(date -u +%Y-%m-%dT%H:%M:%SZ)" info
for s in time setManual info capabilities; do step_ok "$s"; done
[ "$(jq -c 'select(.step == "setManual") | .ok' "$work/client.out" | tr -d '\n')" = truetrue ] ||
  fail "setting the clock back: $(cat "$work/client.out")"
[ "$(jq -c 'select(.step == "info") | .ok' "$work/client.out" | tr -d '\n')" = truetrue ] ||
  fail "calls after the clock moved: $(cat "$work/client.out")"

# The clock by hand: the stand-in records it, the host's clock stays, and a
# client that read the time again signs tokens the camera accepts.
host_before=$(date +%s)
client admin "$admin_pw" wss time setManual=2030-01-02T03:04:05Z reread info
step_ok setManual
grep -q '^1893553445\.' "$board/run/clock" || fail "clock stand-in: $(cat "$board/run/clock" 2>/dev/null)"
[ $(( $(date +%s) - host_before )) -lt 120 ] || fail "the host's clock moved"
step_ok reread
step_ok info
client admin "$admin_pw" wss time setNtp
[ "$(step setNtp | jq -r .status)" = 400 ] || fail "NTP without the time service: $(step setNtp)"
digest_post admin "$admin_pw" "$(soap12 '' '<SetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"><DateTimeType>NTP</DateTimeType><DaylightSavings>false</DaylightSavings></SetSystemDateAndTime>')"
xml_ok
[ "$status" = 400 ] && [ "$(reason)" = "not found" ] && grep -q 'ter:InvalidArgVal' "$work/reply" ||
  fail "NTP without the time service: $status $(cat "$work/reply")"

tb_console_close || fail "the console failed to stop"
echo PASS
