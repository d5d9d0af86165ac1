// The page's constants: addresses, timings, the plain wording of frequent failures and the game names.

export const SITE = 'kelvorsmods.com';
// The header's tagline, and what follows it once the app knows the player has been here before.
export const TAGLINE = 'Vanilla-style addons, built fresh for Forever. Free for life.';
export const WELCOME_BACK = ' Welcome back.';
export const HELP_URL = 'https://' + SITE + '/help/';
export const SUPPORT_URL = 'https://' + SITE + '/#support';
export const BUG_PAGE_URL = 'https://' + SITE + '/bug';
export const PYTHON_DOWNLOADS_URL = 'https://www.python.org/downloads/';
// The code-hosting site where the bug service files issues; its addresses are shown without this host.
export const CODE_HOST = 'github.com';

export const FOCUS_RECHECK = 300000;
export const TIMED_RECHECK = 1800000;
export const COMPANION_POLL = 5000;
export const CATALOG_RETRY = 30000;
export const SLOW_CATALOG = 6000;

// Frequent raw failures and the plain wording the user sees. Each phrase matches case-insensitively
// anywhere in the raw text; an "os error N" phrase only when no letter, digit or underscore follows N.
export const PLAIN_ERRORS = [
  {
    any: ['error sending request', 'dns error', 'connection refused', 'timed out', 'network is unreachable',
      'failed to lookup', 'no route to host', 'connection reset'],
    text: "Can't reach " + SITE + '. Check your internet connection, then try again.',
  },
  {
    any: ['permission denied', 'access is denied', 'os error 5', 'os error 13', 'read-only file system'],
    text: "The app can't write to the game's AddOns folder. Close the game and try again. If it keeps happening, check that the folder isn't read-only.",
  },
  {
    any: ['being used by another process', 'os error 32', 'resource busy'],
    text: 'A file is in use, most likely by the game. Close VoD Ezuvove and try again.',
  },
  {
    any: ['no space left', 'os error 28', 'os error 112'],
    text: 'The disk is full. Free some space and try again.',
  },
  {
    any: ['sha256', 'checksum', 'hash mismatch'],
    text: "The download didn't match what " + SITE + " published, so it wasn't installed. Try again in a minute.",
  },
];

// The page's own failure texts (the core's texts arrive as they are).
export const PAGE_TEXTS = {
  notWebLink: 'Only https addresses are opened. This address was not: ',
  unknownError: 'unknown error',
  // The shell loads the page again, with the query "?restarted", after its web process ended.
  pageRestarted: 'The page stopped unexpectedly (its web process ended) and was loaded again.',
};

export const GAME_NAMES = {
  forever: 'VoD Ezuvove',
  retail: 'Retail',
  classic_era: 'Classic Era',
  classic: 'Classic',
  unknown: 'not recognised',
};
