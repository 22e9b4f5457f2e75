// Drives the npm "onvif" client against the camera and prints one JSON line per step:
//   {"step": NAME, "ok": true, "value": ...} or {"step": NAME, "ok": false, "error": TEXT, "status": N}
// Usage: node onvif_client.js HOST PORT USER PASSWORD wss|digest STEP...
// Steps: time, info, capabilities, services, scopes, setManual=ISO-INSTANT, setNtp, reread,
//   interfaces, dns, ntp, hostname, protocols, gateway, setDns=SERVER, probe, startProbe
'use strict';
const { Cam } = require('onvif');

const [host, port, username, password, mode, ...steps] = process.argv.slice(2);
const cam = new Cam({
  hostname: host, port: Number(port), username, password, autoconnect: false, timeout: 10000,
  useWSSecurity: mode === 'wss',
});
let lastStatus = 0;
cam.on('rawResponse', (xml, status) => { lastStatus = status; });

const calls = {
  time: (cb) => cam.getSystemDateAndTime(cb),
  info: (cb) => cam.getDeviceInformation(cb),
  capabilities: (cb) => cam.getCapabilities(cb),
  services: (cb) => cam.getServices(true, cb),
  scopes: (cb) => cam.getScopes(cb),
  setNtp: (cb) => cam.setSystemDateAndTime({ dateTimeType: 'NTP' }, cb),
  // The camera's clock moved: forget the old shift and read it again.
  reread: (cb) => { cam.timeShift = undefined; cam.getSystemDateAndTime(cb); },
  interfaces: (cb) => cam.getNetworkInterfaces(cb),
  dns: (cb) => cam.getDNS(cb),
  ntp: (cb) => cam.getNTP(cb),
  hostname: (cb) => cam.getHostname(cb),
  protocols: (cb) => cam.getNetworkProtocols(cb),
  gateway: (cb) => cam.getNetworkDefaultGateway(cb),
  // Every device that answers a multicast probe: its endpoint and addresses.
  probe: (cb) => require('onvif').Discovery.probe({ timeout: 3000, resolve: false }, (err, found) =>
    cb(err, (found || []).map((m) => ({
      address: m.probeMatches.probeMatch.endpointReference.address,
      xaddrs: m.probeMatches.probeMatch.XAddrs,
    })))),
  // node-onvif's probe (one per type): the devices it lists and the types answered.
  startProbe: (cb) => {
    const finder = require('node-onvif');
    const sent = [];
    const answered = new Set();
    const uuid = finder._createUuidV4.bind(finder);
    finder._createUuidV4 = () => { sent.push(uuid()); return sent[sent.length - 1]; };
    finder.startProbe((err, list) => cb(err, {
      devices: (list || []).map((d) => ({ urn: d.urn, xaddrs: d.xaddrs })), answered: [...answered].sort(),
    }));
    const types = ['NetworkVideoTransmitter', 'Device', 'NetworkVideoDisplay'];
    finder._udp.on('message', (buf) => sent.forEach((id, i) => {
      if (buf.toString().includes(`RelatesTo>uuid:${id}<`)) answered.add(types[i]);
    }));
  },
};

function run(i) {
  if (i >= steps.length) return;
  const [name, arg] = steps[i].split('=');
  const call = name === 'setDns'
    ? (cb) => cam.setDNS({ fromDHCP: false, searchDomain: 'lab', DNSManual: [{ type: 'IPv4', IPv4Address: arg }] }, cb)
    : name === 'setManual'
    ? (cb) => cam.setSystemDateAndTime({ dateTimeType: 'Manual', daylightSavings: false, timezone: 'UTC',
      dateTime: new Date(arg) }, cb)
    : calls[name];
  lastStatus = 0;
  call((err, value) => {
    const line = err ? { step: name, ok: false, error: String(err.message || err), status: lastStatus }
      : { step: name, ok: true, value };
    console.log(JSON.stringify(line));
    run(i + 1);
  });
}
run(0);
