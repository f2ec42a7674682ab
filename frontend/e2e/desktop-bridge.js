// A stand-in for the desktop shell's bridge, put on the page before its scripts run, so
// the page takes its desktop road. It answers a few commands with empty data.
window.__OVIK_IPC__ = {
  calls: [],
  async invoke(cmd, ...rest) {
    this.calls.push([cmd, rest.length]);
    const empty = { download_list: [], download_list_page: [], category_list: [], package_list: [], archive_list: [] };
    if (cmd in empty) return empty[cmd];
    return null;
  },
  async listen() {
    return () => {};
  },
  async pickFolder() {
    return null;
  },
  async openUrl() {},
  notification: {
    async permission() {
      return "granted";
    },
    async request() {
      return "granted";
    },
    async notify() {},
  },
};
