// Page-wide state (lost when the window reloads), read and changed by more than one view.
export const pageState = {
  busy: false, // a mod action is running
  lastCheck: 0, // when the catalog was last loaded
  lastAppCheck: 0, // when the application update was last checked
  info: null, // the last game_info reply
  sendingBugs: false, // the bug reports are being sent
};
