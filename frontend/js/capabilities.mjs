import { t } from './i18n.mjs';

// What the running engine can do. The engine lists it in its answer to
// aria2.getVersion ("capabilities"); the page reads it once per engine start
// and hides or explains every action the engine cannot perform. An engine
// that sends no list (or an unknown one) is taken to do none of them.

export const CAPABILITY_NAMES = Object.freeze([
  'btForceRecheck', 'btReplaceTrackers', 'btReplaceWebSeeds', 'btAddPeers', 'btSessionStatus',
  'btTrackerStatus', 'btPeerBlocklist', 'ed2k', 'media',
]);

// Why an action is not offered, in the page's words (the window's language).
export const CAPABILITY_WORDS = Object.freeze(Object.defineProperties({}, {
  btForceRecheck: { get: () => t('capability.btForceRecheck'), enumerable: true },
  btReplaceTrackers: { get: () => t('capability.btReplaceTrackers'), enumerable: true },
  btReplaceWebSeeds: { get: () => t('capability.btReplaceWebSeeds'), enumerable: true },
  btAddPeers: { get: () => t('capability.btAddPeers'), enumerable: true },
  btSessionStatus: { get: () => t('capability.btSessionStatus'), enumerable: true },
  btTrackerStatus: { get: () => t('capability.btTrackerStatus'), enumerable: true },
  btPeerBlocklist: { get: () => t('capability.btPeerBlocklist'), enumerable: true },
  ed2k: { get: () => t('capability.ed2k'), enumerable: true },
  media: { get: () => t('capability.media'), enumerable: true },
}));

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
  return CAPABILITY_WORDS[name] || t('capability.other');
}

// What the trackers pane of a torrent offers: the replacement controls the
// engine can carry out, and the words for the rest.
export function torrentActions(capabilities) {
  const offers = (name) => capabilityProblem(capabilities, name) === '';
  return Object.freeze({
    replaceTrackers: offers('btReplaceTrackers'),
    replaceWebSeeds: offers('btReplaceWebSeeds'),
    notes: ['btTrackerStatus', 'btReplaceTrackers', 'btReplaceWebSeeds', 'btAddPeers']
      .map((name) => capabilityProblem(capabilities, name)).filter(Boolean),
  });
}
