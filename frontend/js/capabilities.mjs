// What the running engine can do. The engine lists it in its answer to
// aria2.getVersion ("capabilities"); the page reads it once per engine start
// and hides or explains every action the engine cannot perform. An engine
// that sends no list (or an unknown one) is taken to do none of them.

export const CAPABILITY_NAMES = Object.freeze([
  'btForceRecheck', 'btReplaceTrackers', 'btReplaceWebSeeds', 'btAddPeers', 'btSessionStatus',
  'btTrackerStatus', 'btPeerBlocklist', 'ed2k', 'media',
]);

// Why an action is not offered, in the page's words.
export const CAPABILITY_WORDS = Object.freeze({
  btForceRecheck: 'This download engine cannot check a torrent’s pieces again.',
  btReplaceTrackers: 'This download engine cannot replace a torrent’s trackers.',
  btReplaceWebSeeds: 'This download engine cannot replace a torrent’s web seeds.',
  btAddPeers: 'This download engine cannot connect to peers given by address.',
  btSessionStatus: 'This download engine does not report its BitTorrent session.',
  btTrackerStatus: 'This download engine does not report how each tracker announce went; the list is the torrent’s own.',
  btPeerBlocklist: 'This download engine cannot block peers: the block list is kept up to date but not applied.',
  ed2k: 'This download engine cannot download ed2k links.',
  media: 'This download engine cannot download streaming media.',
});

// {name: boolean} for every capability, from the reply of aria2_get_version.
export function readCapabilities(version) {
  const list = version && typeof version === 'object' && version.capabilities && typeof version.capabilities === 'object'
    ? version.capabilities : {};
  const out = {};
  for (const name of CAPABILITY_NAMES) out[name] = list[name] === true;
  return Object.freeze(out);
}

// '' when the engine can do it (or nothing is known yet), else why not.
export function capabilityProblem(capabilities, name) {
  if (!capabilities || capabilities[name] !== false) return '';
  return CAPABILITY_WORDS[name] || 'This download engine cannot do that.';
}
