# Shared by the ONVIF end-to-end scripts: the network test bed with the camera
# at 10.77.0.2, multicast routed on the peers' side, and helpers that post SOAP from
# the LAN namespace and read the replies with xmllint.
source "${HOVAR_SOURCE_DIR:?}/tests/support/net_testbed.sh"

cam_ip=10.77.0.2
onvif_port=8000
node_dir=$src/tests/onvif
[ -d "$node_dir/node_modules/onvif" ] || { echo "FAIL: npm onvif missing: run scripts/install-deps" >&2; exit 1; }
command -v xmllint >/dev/null || { echo "FAIL: xmllint missing: run scripts/install-deps" >&2; exit 1; }

# A board whose camera takes 10.77.0.2 and serves ONVIF on its own port; extra
# users as "login:password:role" arguments.
onvif_board() {
  local board
  board=$(tb_board cam)
  local users
  users=$(jq '.users' "$board/zorva/config.json")
  local u
  for u in "$@"; do
    IFS=: read -r login pass role <<<"$u"
    users=$(jq --argjson add "$("$bin/src/services/onvif/e2e/onvif-stored-user" "$login" "$pass" "$role")" \
      '. + [$add]' <<<"$users")
  done
  tb_config "$board" "{\"network\": {\"mode\": \"static\", \"ip_addr\": \"$cam_ip\",
    \"netmask\": \"255.255.255.0\", \"gateway\": \"$tb_lan_ip\", \"dns1\": \"$tb_lan_ip\", \"dns2\": \"\",
    \"QoS\": false}, \"onvif\": {\"enabled\": true, \"discovery_enabled\": true, \"port\": $onvif_port,
    \"path\": \"/onvif/device_service\", \"netIntf\": \"eth0\", \"xmlDump\": false}, \"users\": $users}"
  echo "$board"
}

# Waits for the camera's address, then routes multicast on the peers' side (its LAN has no
# default route). The camera's side keeps the routes its network service sets: discovery
# must work with them as they are at boot.
onvif_network_up() {
  tb_wait 15 bash -c "ip -n '$C' -4 -o addr show dev eth0 | grep -q '$cam_ip/'" ||
    fail "eth0 has no $cam_ip"
  ip -n "$L" route replace 224.0.0.0/4 dev lan0
}

listening() { ip netns exec "$C" ss -Hltn "sport = :$1" | grep -c LISTEN || true; }

# post PATH BODY [CURL-ARGS...]: POSTs from the LAN; the reply in $work/reply,
# its status in $status and its headers in $work/headers.
post() {
  local path=$1 body=$2
  shift 2
  printf '%s' "$body" >"$work/request"
  status=$(ip netns exec "$L" curl -s -m 10 -o "$work/reply" -D "$work/headers" -w '%{http_code}' \
    -H 'Content-Type: application/soap+xml; charset=utf-8' --data-binary "@$work/request" "$@" \
    "http://$cam_ip:$onvif_port$path") || true
}

# Every reply must be well-formed XML.
xml_ok() { xmllint --noout "$work/reply" 2>"$work/xmllint.err" || fail "reply is not XML: $(cat "$work/xmllint.err") $(head -c 300 "$work/reply")"; }

xpath() { xmllint --xpath "$1" "$work/reply" 2>/dev/null || true; }
faultstring() { xpath "string(//*[local-name()='faultstring'])"; }
reason() { xpath "string(//*[local-name()='Reason']/*[local-name()='Text'])"; }

soap12() { # soap12 HEADER BODY
  printf '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Header>%s</s:Header><s:Body>%s</s:Body></s:Envelope>' "$1" "$2"
}

# A WS-Security header with a fresh UsernameToken (password digest).
wsse() { # wsse USER PASSWORD
  local nonce created digest
  nonce=$(head -c 16 /dev/urandom | base64)
  created=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  digest=$("$py" "$src/tests/onvif/wss_token.py" "$nonce" "$created" "$2")
  printf '<Security xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"><UsernameToken><Username>%s</Username><Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">%s</Password><Nonce>%s</Nonce><Created xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">%s</Created></UsernameToken></Security>' \
    "$1" "$digest" "$nonce" "$created"
}
