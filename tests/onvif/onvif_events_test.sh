#!/usr/bin/env bash
# The event service on the test bed by raw SOAP (Digest, Python's urllib) with
# a Notify consumer in the LAN: Subscribe and its immediate Notify, the
# termination time, expiry, Renew and Unsubscribe refusals, the event
# properties; every reply through xmllint.
source "${HOVAR_SOURCE_DIR:?}/tests/onvif/onvif_lib.sh"
tb_init
board=$(onvif_board)
admin_pw=$(cat "$board/run/admin-password")
tb_console "$board" network onvif
onvif_network_up
tb_wait 10 bash -c "[ \$(ip netns exec '$C' ss -Hltn 'sport = :$onvif_port' | grep -c LISTEN) = 1 ]" ||
  fail "no listener on $onvif_port"

ip netns exec "$L" "$py" "$src/tests/onvif/notify_consumer.py" "$tb_lan_ip" 9000 "$work/notifies" &
consumer=$!
trap 'signal_child TERM "$consumer"; tb_cleanup' EXIT
tb_wait 30 bash -c "ip netns exec '$L' ss -Hltn 'sport = :9000' | grep -q LISTEN" || fail "no consumer"

events() { # events PATH BODY: Digest as admin; status in $status, reply in $work/reply
  printf '%s' "$2" >"$work/request"
  ip netns exec "$L" "$py" "$src/tests/onvif/soap_digest.py" "http://$cam_ip:$onvif_port$1" \
    admin "$admin_pw" "$work/request" >"$work/digest.out"
  status=$(head -1 "$work/digest.out")
  tail -n +2 "$work/digest.out" >"$work/reply"
}
wsnt='xmlns="http://docs.oasis-open.org/wsn/b-2"'
to='<a:To xmlns:a="http://www.w3.org/2005/08/addressing">x</a:To>'
subscribe="<Subscribe $wsnt><ConsumerReference><Address xmlns=\"http://www.w3.org/2005/08/addressing\">http://$tb_lan_ip:9000/notify</Address></ConsumerReference><InitialTerminationTime>PT10S</InitialTerminationTime></Subscribe>"

events /onvif/event_service "$(soap12 '' "$subscribe")"
xml_ok
[ "$status" = 200 ] || fail "Subscribe: $status $(head -c 300 "$work/reply")"
addr=$(xpath "string(//*[local-name()='SubscriptionReference']/*[local-name()='Address'])")
[ "$addr" = "http://$cam_ip:$onvif_port/onvif/event_service/0" ] || fail "subscription address $addr"
current=$(xpath "string(//*[local-name()='CurrentTime'])")
termination=$(xpath "string(//*[local-name()='TerminationTime'])")
[ $(($(date -d "$termination" +%s) - $(date -d "$current" +%s))) = 10 ] ||
  fail "TerminationTime $termination for CurrentTime $current"
subscribed=$(date +%s)
tb_wait 3 test -s "$work/notifies" || fail "no Notify after Subscribe"
head -1 "$work/notifies" >"$work/notify.xml"
xmllint --noout "$work/notify.xml" || fail "Notify is not XML"
[ "$(xmllint --xpath "string(//*[local-name()='Data']/*[local-name()='SimpleItem']/@Value)" "$work/notify.xml")" = 0 ] ||
  fail "first Notify: $(cat "$work/notify.xml")"
grep -q 'tns1:VideoSource/MotionAlarm' "$work/notify.xml" || fail "topic: $(cat "$work/notify.xml")"

# A sync posts the state before it answers.
events /onvif/event_service/0 "$(soap12 "$to" '<SetSynchronizationPoint xmlns="http://www.onvif.org/ver10/events/wsdl"/>')"
xml_ok
[ "$status" = 200 ] && [ "$(wc -l <"$work/notifies")" = 2 ] ||
  fail "SetSynchronizationPoint: $status, $(wc -l <"$work/notifies") Notifies"

# Refusals: no To, a path without a number.
renew="<Renew $wsnt><TerminationTime>PT60S</TerminationTime></Renew>"
events /onvif/event_service/0 "$(soap12 '' "$renew")"
xml_ok
[ "$status" = 400 ] && [ "$(xpath "count(//*[local-name()='Body']/*)")" = 0 ] ||
  fail "Renew without To: $status $(cat "$work/reply")"
events /onvif/event_service/abc "$(soap12 "$to" "<Unsubscribe $wsnt/>")"
xml_ok
[ "$status" = 400 ] || fail "Unsubscribe on abc: $status"
events /onvif/event_service/9 "$(soap12 "$to" "$renew")"
xml_ok
[ "$status" = 400 ] || fail "Renew of 9: $status"

events /onvif/event_service "$(soap12 '' '<GetEventProperties xmlns="http://www.onvif.org/ver10/events/wsdl"/>')"
xml_ok
children=$(xpath "//*[local-name()='GetEventPropertiesResponse']/*" | grep -o '^<[a-zA-Z:]*' | tr -d '<' | tr '\n' ' ')
[ "$children" = "tev:TopicNamespaceLocation wsnt:FixedTopicSet wstop:TopicSet wsnt:TopicExpressionDialect tev:MessageContentFilterDialect tev:MessageContentSchemaLocation " ] ||
  fail "event properties children: $children"
events /onvif/event_service "$(soap12 '' '<GetServiceCapabilities xmlns="http://www.onvif.org/ver10/events/wsdl"/>')"
xml_ok
[ "$(xpath "string(//*[local-name()='Capabilities']/@MaxNotificationProducers)")" = 8 ] ||
  fail "capabilities: $(cat "$work/reply")"

# 14 s after Subscribe the subscription is gone.
left=$((subscribed + 14 - $(date +%s)))
[ "$left" -gt 0 ] && sleep "$left"
events /onvif/event_service/0 "$(soap12 "$to" "<Unsubscribe $wsnt/>")"
xml_ok
[ "$status" = 200 ] && [ "$(xpath "string(//*[local-name()='ErrorCode'])")" = "uncnown subscription ID: 0" ] ||
  fail "Unsubscribe after expiry: $status $(cat "$work/reply")"

# A live one unsubscribes; the next id is new.
events /onvif/event_service "$(soap12 '' "$subscribe")"
addr=$(xpath "string(//*[local-name()='SubscriptionReference']/*[local-name()='Address'])")
[ "${addr##*/}" = 1 ] || fail "second subscription: $addr"
events /onvif/event_service/1 "$(soap12 "$to" "<Unsubscribe $wsnt/>")"
xml_ok
[ "$status" = 200 ] && [ "$(xpath "count(//*[local-name()='UnsubscribeResponse'])")" = 1 ] ||
  fail "Unsubscribe: $status $(cat "$work/reply")"

# npm onvif push subscriber: its address, the immediate state, unsubscribe.
ip netns exec "$L" env NODE_PATH="$node_dir/node_modules" timeout 60 node "$node_dir/onvif_push.js" \
  "$cam_ip" "$onvif_port" admin "$admin_pw" "$tb_lan_ip" 9001 1 >"$work/push.out" 2>"$work/push.err" || true
# The Notify may come before the Subscribe reply has been handled.
[ "$(jq -r 'select(.address) | .address' "$work/push.out")" = "http://$cam_ip:$onvif_port/onvif/event_service/2" ] ||
  fail "npm subscribe: $(cat "$work/push.out" "$work/push.err")"
[ "$(jq -c 'select(.topic) | {topic, state}' "$work/push.out")" = '{"topic":"tns1:VideoSource/MotionAlarm","state":0}' ] ||
  fail "npm Notify: $(cat "$work/push.out")"
[ "$(jq -r 'select(.unsubscribed != null) | .unsubscribed' "$work/push.out")" = true ] || fail "npm unsubscribe: $(cat "$work/push.out")"

# Every field of the duration counts: P1Y lives a year (365 days), P1W a week.
for d in P1Y:31536000 P1W:604800; do
  events /onvif/event_service "$(soap12 '' "${subscribe/PT10S/${d%:*}}")"
  xml_ok
  current=$(xpath "string(//*[local-name()='CurrentTime'])")
  termination=$(xpath "string(//*[local-name()='TerminationTime'])")
  [ "$status" = 200 ] && [ $(($(date -d "$termination" +%s) - $(date -d "$current" +%s))) = "${d#*:}" ] ||
    fail "${d%:*}: $status TerminationTime $termination for CurrentTime $current"
  addr=$(xpath "string(//*[local-name()='SubscriptionReference']/*[local-name()='Address'])")
  sleep 4  # past the margin a lifetime of zero would have had
  events "${addr#http://$cam_ip:$onvif_port}" "$(soap12 "$to" "<Unsubscribe $wsnt/>")"
  [ "$status" = 200 ] && [ "$(xpath "count(//*[local-name()='UnsubscribeResponse'])")" = 1 ] ||
    fail "${d%:*} subscription gone early: $status $(cat "$work/reply")"
done
echo PASS
