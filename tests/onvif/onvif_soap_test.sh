#!/usr/bin/env bash
# The SOAP server on the test bed, over the ONVIF service's own port: GET, SOAP
# 1.1 in and 1.2 out, unknown paths, the media table below its path, two body
# elements, no echo of credentials, oversized bodies refused with memory flat,
# the web-port route and "enabled" false on the bus, quick successive changes
# leaving one listener, and connections leaving no threads or descriptors.
source "${HOVAR_SOURCE_DIR:?}/tests/onvif/onvif_lib.sh"
tb_init
board=$(onvif_board)
admin_pw=$(cat "$board/run/admin-password")
tb_console "$board" network onvif
onvif_network_up
tb_wait 10 bash -c "[ \$(ip netns exec '$C' ss -Hltn 'sport = :$onvif_port' | grep -c LISTEN) = 1 ]" ||
  fail "no listener on $onvif_port"
pid=$tb_console_pid

# GET: an early fault in SOAP 1.1, status 200.
status=$(ip netns exec "$L" curl -s -m 10 -o "$work/reply" -w '%{http_code}' "http://$cam_ip:$onvif_port/onvif/device_service")
xml_ok
[ "$status" = 200 ] || fail "GET status $status"
[ "$(faultstring)" = "this is a soap service - you have to POST soap requests" ] || fail "GET: $(faultstring)"

# SOAP 1.1 in, 1.2 out; MessageID echoed, the Security header not.
secure='<a:MessageID xmlns:a="http://www.w3.org/2005/08/addressing">m1</a:MessageID><Security xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"><UsernameToken><Username>admin</Username><Password>leak-me</Password></UsernameToken></Security>'
post /onvif/device_service "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Header>$secure</e:Header><e:Body><GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></e:Body></e:Envelope>"
xml_ok
[ "$status" = 200 ] || fail "SOAP 1.1 status $status: $(head -c 300 "$work/reply")"
[ "$(xpath 'namespace-uri(/*)')" = http://www.w3.org/2003/05/soap-envelope ] || fail "reply namespace $(xpath 'namespace-uri(/*)')"
[ "$(xpath "string(//*[local-name()='MessageID'])")" = m1 ] || fail "MessageID not echoed"
grep -q 'leak-me\|Security' "$work/reply" && fail "the reply carries the caller's Security header"
grep -qi '^content-type: application/soap+xml; charset=utf-8' "$work/headers" || fail "content type: $(cat "$work/headers")"

# Paths and bodies.
check_fault() { # check_fault PATH BODY EXPECTED-FAULTSTRING-PREFIX [CURL-ARGS...]
  post "$1" "$2" "${@:4}"
  xml_ok
  [ "$status" = 200 ] || fail "$1: status $status"
  case "$(faultstring)" in "$3"*) ;; *) fail "$1: faultstring '$(faultstring)', wanted '$3'" ;; esac
}
times=$(soap12 '' '<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>')
check_fault /onvif/other "$times" 'unknown path "/onvif/other"'
check_fault /onvif/device_service/ "$times" 'unknown path "/onvif/device_service/"'
check_fault /onvif/device_service "$(soap12 '' '<A/><B/>')" 'could not probe soap body content:: ' \
  --digest -u "admin:$admin_pw"
# Without credentials a body that names no operation gets the login challenge.
post /onvif/device_service "$(soap12 '' '<A/><B/>')"
[ "$status" = 401 ] && grep -qi '^www-authenticate: Digest ' "$work/headers" ||
  fail "no operation, no credentials: $status $(cat "$work/headers")"
# A body too deep to read: the same fault with a WS-Security login as with a Digest one.
deep="<GetUsers xmlns=\"http://www.onvif.org/ver10/device/wsdl\">$(printf '<e>%.0s' {1..120})$(printf '</e>%.0s' {1..120})</GetUsers>"
check_fault /onvif/device_service "$(soap12 "$(wsse admin "$admin_pw")" "$deep")" \
  'could not probe soap body content:: XML nesting deeper than'
check_fault /onvif/device_service "$(soap12 '' "$deep")" \
  'could not probe soap body content:: XML nesting deeper than' --digest -u "admin:$admin_pw"
check_fault /onvif/device_service "$(soap12 '' '<GetServices><IncludeCapability>yes</IncludeCapability></GetServices>')" \
  'could not unmarshal request:: '
# The media table answers below its path: its GetServiceCapabilities is not the device one.
post /onvif/media_service/x "$(soap12 '' '<GetServiceCapabilities xmlns="http://www.onvif.org/ver10/media/wsdl"/>')"
xml_ok
[ "$status" = 200 ] && [ "$(xpath "string(//*[local-name()='ProfileCapabilities']/@MaximumNumberOfProfiles)")" = 3 ] ||
  fail "media row: $status $(head -c 300 "$work/reply")"
post /onvif/device_service "$(soap12 '' '<GetServiceCapabilities xmlns="http://www.onvif.org/ver10/device/wsdl"/>')"
xml_ok
[ "$status" = 200 ] || fail "device GetServiceCapabilities: $status"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
threads() { ls "/proc/$pid/task" | wc -l; }
fds() { ls "/proc/$pid/fd" | wc -l; }

# Bodies over the cap are refused unread, and memory stays where it was.
big_posts() { # big_posts COUNT: prints how many were refused
  ip netns exec "$L" "$py" - "$cam_ip" "$onvif_port" "$1" <<'PY'
import socket, sys
host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
body = b"x" * 307200
head = ("POST /onvif/device_service HTTP/1.1\r\nHost: %s\r\nContent-Type: application/soap+xml\r\n"
        "Content-Length: %d\r\n\r\n" % (host, len(body))).encode()
refused = 0
for _ in range(count):
    s = socket.create_connection((host, port), timeout=10)
    try:
        s.sendall(head + body)
    except OSError:
        pass  # the camera may answer and close before reading it all
    reply = b""
    try:
        while chunk := s.recv(65536):
            reply += chunk
    except OSError:
        pass
    s.close()
    refused += b"could not read POST:: " in reply
print(refused)
PY
}
big_posts 10 >/dev/null
before=$(rss)
refused=$(big_posts 100)
after=$(rss)
[ "$refused" = 100 ] || fail "only $refused of 100 oversized bodies refused"
# The sanitizers keep freed memory in quarantine, so resident size says nothing there.
[ -n "${HOVAR_SANITIZE:-}" ] || [ $((after - before)) -lt 4096 ] || fail "RSS grew from $before to $after KiB"

# Connections opened and closed leave nothing behind.
sleep 1
t0=$(threads) f0=$(fds)
ip netns exec "$L" "$py" - "$cam_ip" "$onvif_port" <<'PY'
import socket, sys
conns = [socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5) for _ in range(100)]
for c in conns:
    c.close()
PY
tb_wait 10 bash -c "[ \$(ls /proc/$pid/task | wc -l) -le $t0 ] && [ \$(ls /proc/$pid/fd | wc -l) -le $f0 ]" ||
  fail "threads $t0 -> $(threads), descriptors $f0 -> $(fds)"

# Five changes within two seconds leave exactly one listener, which answers.
for i in 1 2 3 4 5; do
  dump=$([ $((i % 2)) = 1 ] && echo true || echo false)
  [ "$(tb_cmd "set {\"onvif\": {\"enabled\": true, \"port\": $onvif_port, \"xmlDump\": $dump}}")" = null ] ||
    fail "change $i refused"
done
sleep 6
[ "$(listening $onvif_port)" = 1 ] || fail "$(listening $onvif_port) listeners after five changes"
check_fault /onvif/other "$times" 'unknown path'

# The web port: no listener of ours, the bus route instead; disabled: no route.
[ "$(tb_cmd 'set {"onvif": {"enabled": true, "port": 80}}')" = null ] || fail "port 80 refused"
tb_wait 10 bash -c "[ \$(ip netns exec '$C' ss -Hltn 'sport = :$onvif_port' | grep -c LISTEN) = 0 ]" ||
  fail "the own listener stayed open"
[ "$(listening 80)" = 0 ] || fail "a listener on the web port"
proxy_is() { # the new run registers the command on a thread of its own
  for _ in $(seq 20); do [ "$(tb_cmd 'call onvif proxy')" = "$1" ] && return 0; sleep 0.25; done
  return 1
}
proxy_is "not all arguments" || fail "no proxy command on the bus"
[ "$(tb_cmd 'set {"onvif": {"enabled": false, "port": 80}}')" = null ] || fail "disabling refused"
tb_wait 5 bash -c "grep -q 'onvif disabled' '$work/console.log'" || fail "not disabled"
proxy_is "not found" || fail "the proxy command outlived the run"
[ "$(tb_cmd 'set {"onvif": {"port": 0}}')" = "not support" ] || fail "port 0 accepted"

tb_console_close || fail "the console failed to stop"
echo PASS
