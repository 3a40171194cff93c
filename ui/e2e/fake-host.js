// A stand-in for the desktop host, injected before the page loads. It speaks
// the bridge protocol of docs/bridge.md through window.corvane.postMessage and
// answers through window.__corvane, exactly as the real host does.
//
// Configure it by setting window.__fakeHostConfig in an earlier init script:
//   { answers: { [cmd]: { ok, value, delayMs, hold } } }
// A held call waits until the test calls window.__fakeHost.release(cmd, ok, value).
// list_files answers the JSON text window.__fakeHostFilesJson when an init
// script defined it, evaluated as a script the way the desktop host answers.
(() => {
  const config = window.__fakeHostConfig || {};
  const defaults = {
    get_hostname: { ok: true, value: "studio-mac" },
    get_ip_address: { ok: true, value: "192.168.1.20" },
    set_paths: { ok: true, value: null },
    list_files: { ok: true, value: [] },
    folder_state: { ok: true, value: "ok" },
    "event.listen": { ok: true, value: 1 },
    "event.unlisten": { ok: true, value: null },
    "dialog.open_folder": { ok: true, value: null },
    "dialog.message": { ok: true, value: null },
    "dialog.ask": { ok: true, value: false },
    "app.version": { ok: true, value: "3.11.0" },
    "updater.check": { ok: true, value: null },
    "updater.download_and_install": { ok: true, value: null },
    "process.relaunch": { ok: true, value: null },
  };
  const answers = Object.assign({}, defaults, config.answers || {});
  const calls = [];
  const held = [];

  const settle = (id, ok, value) => {
    if (id === undefined) return;
    window.__corvane.settle(id, ok, JSON.stringify(value));
  };
  // The JSON text as a single-quoted script string, as the host writes it.
  const scriptString = (json) =>
    "'" + json.replace(/\\/g, "\\\\").replace(/'/g, "\\'").replace(/\u2028/g, "\\u2028").replace(/\u2029/g, "\\u2029") + "'";

  const fakeHost = {
    calls,
    ready: false,
    listDeliveredAt: undefined,
    answers,
    /** Answers the oldest held call of `cmd`. */
    release(cmd, ok, value) {
      const index = held.findIndex((call) => call.cmd === cmd);
      if (index < 0) return false;
      const [call] = held.splice(index, 1);
      settle(call.id, ok, value);
      return true;
    },
    held: () => held.map((call) => call.cmd),
    emit(event, payload) {
      window.__corvane.emit(event, JSON.stringify(payload ?? null));
    },
  };
  window.__fakeHost = fakeHost;

  window.corvane = {
    postMessage(text) {
      const message = JSON.parse(text);
      calls.push({ cmd: message.cmd, args: message.args, at: performance.now() });
      if (message.cmd === "bridge.ready") {
        fakeHost.ready = true;
        return;
      }
      const answer = answers[message.cmd];
      if (!answer) {
        setTimeout(() => settle(message.id, false, `unknown command ${message.cmd}`), 0);
        return;
      }
      if (answer.hold) {
        held.push({ id: message.id, cmd: message.cmd });
        return;
      }
      setTimeout(() => {
        if (message.cmd === "list_files" && window.__fakeHostFilesJson) {
          // Delivered as the real host does: a script with the JSON inline,
          // so parsing the listing counts as part of its arrival.
          const script = `window.__corvane.settle(${message.id}, true, ${scriptString(window.__fakeHostFilesJson)})`;
          fakeHost.listDeliveredAt = performance.now();
          (0, eval)(script);
          fakeHost.listDecodedAt = performance.now();
          return;
        }
        if (message.cmd === "list_files") fakeHost.listDeliveredAt = performance.now();
        settle(message.id, answer.ok, answer.value);
      }, answer.delayMs || 0);
    },
  };
})();
