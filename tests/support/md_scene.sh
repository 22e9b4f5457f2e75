# Motion the real detector sees, for end-to-end tests on a sandbox board:
#   md_videod BOARD    prints a "videod" section with small streams (sub
#                      stream 320x240, 25 fps, a key picture a second) and
#                      detection that reacts to the box at once, holding a second
#   md_scene BOARD on|off   the scene's flat picture with its box moving, or without it
md_videod() {
  jq -c '.videod
    | .common.md = {enabled: true, anti_dither: 1, sensitivity: 100, threshold: 10,
                    rect: [{Xleft: 0, Ytop: 0, Xright: 100, Ybot: 100}]}
    | .common.osd.enabled = false
    | .streams.main_stream += {width: 640, height: 360, cropWidth: 640, cropHeight: 360}
    | .streams.sub_stream += {width: 320, height: 240, cropWidth: 320, cropHeight: 240,
                              fps: 25, iFrame: 25}' "$1/zorva/config.json"
}

md_scene() {
  local sim=$1/run/mi-sim box=false
  [ "$2" = on ] && box=true
  mkdir -p "$sim"
  echo "{\"flat\": true, \"box\": $box}" >"$sim/scene.tmp" && mv "$sim/scene.tmp" "$sim/scene.json"
}
