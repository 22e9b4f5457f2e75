#!/usr/bin/env bash
# User accounts, reboot and factory default on the test bed, judged by the npm
# "onvif" client (WS-Security and Digest), Python's urllib Digest handler, raw
# SOAP with a UsernameToken made here, jq and xmllint.
source "${HOVAR_SOURCE_DIR:?}/tests/onvif/onvif_lib.sh"
tb_init
board=$(onvif_board "viewer:view-pass:user" "oper:oper-pass:operator")
admin_pw=$(cat "$board/run/admin-password")
tb_console "$board" network onvif
onvif_network_up
tb_wait 10 bash -c "[ \$(ip netns exec '$C' ss -Hltn 'sport = :$onvif_port' | grep -c LISTEN) = 1 ]" ||
  fail "no listener on $onvif_port"
mkdir "$work/dump"

users() { # users USER PASSWORD MODE STEP...: one JSON line per step in $work/users.out
  ip netns exec "$L" env NODE_PATH="$node_dir/node_modules" DUMP_DIR="$work/dump" timeout 60 \
    node "$node_dir/onvif_users.js" "$cam_ip" "$onvif_port" "$@" >"$work/users.out" 2>"$work/users.err" || true
}
step() { jq -c "select(.step == \"$1\")" "$work/users.out" | head -1; }
step_ok() { [ "$(step "$1" | jq -r .ok)" = true ] || fail "$1 failed: $(step "$1") $(cat "$work/users.err")"; }
step_fault() { # step_fault STEP TEXT: the step failed with TEXT in the camera's reply
  [ "$(step "$1" | jq -r .ok)" = false ] && grep -q "$2" <<<"$(step "$1" | jq -r .xml)" ||
    fail "$1: no $2: $(step "$1") $(cat "$work/users.err")"
}
names() { step "$1" | jq -r '[.value[] | "\(.username)/\(.userLevel)"] | join(" ")'; }

device() { printf '<%s xmlns="http://www.onvif.org/ver10/device/wsdl">%s</%s>' "$1" "$2" "$1"; }
as_admin() { post /onvif/device_service "$(soap12 "$(wsse admin "$admin_pw")" "$1")"; xml_ok; }
user_field() { printf '<User><Username xmlns="http://www.onvif.org/ver10/schema">%s</Username><Password xmlns="http://www.onvif.org/ver10/schema">%s</Password><UserLevel xmlns="http://www.onvif.org/ver10/schema">%s</UserLevel></User>' "$@"; }
# The stored logins, sorted (the two concurrent creations may land in either order).
stored_logins() { as_admin "$(device GetUsers '')"; xpath "//*[local-name()='Username']/text()" | sort | tr '\n' ' '; }

# The factory users with their levels, in stored order; then a new operator,
# who logs in both ways while an administrator's operation stays closed to it.
users admin "$admin_pw" wss time caps getUsers createUsers=u2:p2-secret:Operator
step_ok getUsers
[ "$(names getUsers)" = "admin/Administrator viewer/User oper/Operator" ] || fail "getUsers: $(step getUsers)"
step_ok createUsers
[ "$(names createUsers)" = "admin/Administrator viewer/User oper/Operator u2/Operator" ] ||
  fail "createUsers: $(step createUsers)"
for mode in wss digest; do
  users u2 p2-secret "$mode" time caps info setDns=10.77.0.1
  step_ok info
  step_fault setDns 'ter:OperationProhibited'
done
# The stored entry is scrambled: the password is nowhere in the user file.
! grep -q 'p2-secret' "$board/user_data/config.json" || fail "password stored in the clear"

# A new password: the old one is refused (Digest by curl), the new one works (by urllib).
digest_post() { # digest_post USER PASSWORD BODY
  printf '%s' "$3" >"$work/request"
  ip netns exec "$L" "$py" "$src/tests/onvif/soap_digest.py" "http://$cam_ip:$onvif_port/onvif/device_service" \
    "$1" "$2" "$work/request" >"$work/digest.out"
  status=$(head -1 "$work/digest.out")
  tail -n +2 "$work/digest.out" >"$work/reply"
}
info=$(soap12 '' "$(device GetDeviceInformation '')")
users admin "$admin_pw" wss time caps setUsers=u2:p2-changed:Operator
step_ok setUsers
post /onvif/device_service "$info" --digest -u u2:p2-secret
[ "$status" = 401 ] || fail "old password after setUsers: $status"
digest_post u2 p2-changed "$info"
xml_ok
[ "$status" = 200 ] || fail "new password after setUsers: $status"

# An unknown name in the list refuses the whole deletion.
users admin "$admin_pw" wss time caps deleteUsers=u2,nobody
step_fault deleteUsers 'ter:UsernameMissing'
digest_post u2 p2-changed "$info"
[ "$status" = 200 ] || fail "u2 after a refused deletion: $status"
users admin "$admin_pw" wss time caps deleteUsers=u2
step_ok deleteUsers
post /onvif/device_service "$info" --digest -u u2:p2-changed
[ "$status" = 401 ] || fail "a deleted user still logs in: $status"

# The last administrator can be neither deleted nor demoted, and the refusal says so.
users admin "$admin_pw" wss time caps deleteUsers=admin setUsers=admin:"$admin_pw":User getUsers
for s in deleteUsers setUsers; do
  step_fault "$s" 'ter:FixedUser'
  step_fault "$s" '>the last administrator cannot be deleted or demoted<'
  [ "$(step "$s" | jq -r .status)" = 400 ] || fail "$s: $(step "$s")"
done
names getUsers | grep -q 'admin/Administrator' || fail "the administrator went: $(step getUsers)"

# Two creations at the same moment: both are stored.
for n in c1 c2; do
  printf '%s' "$(soap12 "$(wsse admin "$admin_pw")" "$(device CreateUsers "$(user_field "$n" "$n-pass" User)")")" >"$work/create-$n"
done
creators=()
for n in c1 c2; do
  ip netns exec "$L" curl -s -m 10 -o "$work/create-$n.reply" -w '%{http_code}' \
    -H 'Content-Type: application/soap+xml; charset=utf-8' --data-binary "@$work/create-$n" \
    "http://$cam_ip:$onvif_port/onvif/device_service" >"$work/create-$n.status" &
  creators+=($!)
done
wait "${creators[@]}"
for n in c1 c2; do
  [ "$(cat "$work/create-$n.status")" = 200 ] || fail "concurrent CreateUsers $n: $(cat "$work/create-$n.status") $(cat "$work/create-$n.reply")"
  xmllint --noout "$work/create-$n.reply" || fail "CreateUsers $n reply is not XML"
done
[ "$(stored_logins)" = "admin c1 c2 oper viewer " ] || fail "after concurrent creations: $(stored_logins)"

# curl's Digest login opens with an empty POST: it gets the challenge, so the real
# request goes with credentials.
post /onvif/device_service "$(soap12 '' "$(device GetUsers '')")" --digest -u "admin:$admin_pw"
xml_ok
[ "$status" = 200 ] && [ "$(xpath "count(//*[local-name()='User'])")" = 5 ] ||
  fail "curl --digest GetUsers: $status $(cat "$work/reply")"
post /onvif/device_service "$(soap12 '' "$(device CreateUsers "$(user_field d1 d1-pass User)")")" \
  --digest -u "admin:$admin_pw"
[ "$status" = 200 ] || fail "curl --digest CreateUsers: $status $(cat "$work/reply")"
[ "$(stored_logins)" = "admin c1 c2 d1 oper viewer " ] || fail "after curl --digest: $(stored_logins)"
status=$(ip netns exec "$L" curl -s -m 10 -o /dev/null -w '%{http_code}' -X POST "http://$cam_ip:$onvif_port/onvif/device_service")
[ "$status" = 401 ] || fail "empty POST without credentials: $status"

# An empty password is refused, nothing is stored and the camera still answers.
as_admin "$(device CreateUsers "$(user_field e1 '' User)")"
[ "$status" = 400 ] && grep -q 'ter:InvalidArgVal' "$work/reply" || fail "empty password: $status $(cat "$work/reply")"
[ "$(stored_logins)" = "admin c1 c2 d1 oper viewer " ] || fail "after an empty password: $(stored_logins)"

# Reboot: the administrator gets "Rebooting" and the stand-in's record within 1 s;
# an operator is refused; the camera keeps running (this is not the board).
post /onvif/device_service "$(soap12 "$(wsse oper oper-pass)" "$(device SystemReboot '')")"
xml_ok
[ "$status" = 400 ] && grep -q 'ter:OperationProhibited' "$work/reply" || fail "operator SystemReboot: $status $(cat "$work/reply")"
[ ! -e "$board/run/reboot" ] || fail "an operator's reboot was recorded"
as_admin "$(device SystemReboot '')"
[ "$status" = 200 ] && [ "$(xpath "string(//*[local-name()='SystemRebootResponse']/*[local-name()='Message'])")" = Rebooting ] ||
  fail "SystemReboot: $status $(cat "$work/reply")"
tb_wait 1 grep -q '^reboot ' "$board/run/reboot" || fail "no reboot record within 1 s"

# Factory default, Soft: the user file is the factory's but for "network"; the
# running settings (port, users) stay until the next start.
network_before=$(jq -S .network "$board/user_data/config.json")
users admin "$admin_pw" wss time caps info factory=Soft getUsers
step_ok info
step_ok factory
diff <(jq -S 'del(.network)' "$board/user_data/config.json") <(jq -S 'del(.network)' "$board/zorva/config.json") >/dev/null ||
  fail "Soft: the user file is not the factory's"
[ "$(jq -S .network "$board/user_data/config.json")" = "$network_before" ] || fail "Soft: network changed"
[ "$(names getUsers | tr ' ' '\n' | sort | tr '\n' ' ')" = "admin/Administrator c1/User c2/User d1/User oper/Operator viewer/User " ] ||
  fail "Soft: running users changed: $(step getUsers)"

# Hard: the user file is gone; the camera keeps answering on its running port.
users admin "$admin_pw" wss time caps factory=Hard info
step_ok factory
[ ! -e "$board/user_data/config.json" ] || fail "Hard: the user file is still there"
step_ok info

for f in "$work"/dump/*.xml; do xmllint --noout "$f" || fail "npm reply $f is not XML: $(head -c 300 "$f")"; done
tb_console_close || fail "the console failed to stop"
echo PASS
