// A stand-in for the desktop host, injected before the page loads. It speaks
// the bridge protocol of docs/bridge.md through window.corvane.postMessage and
// answers through window.__corvane, exactly as the real host does.
//
// Configure it by setting window.__fakeHostConfig in an earlier init script:
//   { answers: { [cmd]: { ok, value, delayMs, hold } }, folderState }
// A held call waits until the test calls window.__fakeHost.release(cmd, ok, value).
// list_files answers the JSON text window.__fakeHostFilesJson when an init
// script defined it, evaluated as a script the way the desktop host answers.
//
// The share: like the host, the fake keeps one share state and publishes it
// as "share-changed" once a change has taken effect; get_share_state answers
// it. set_paths publishes "starting", then "serving" or, when its answer is a
// failure or there is no address, "notSharing" with the reason. The folder is
// found as `folderState` says ("ok" unless configured); while it is not "ok"
// list_files answers an empty list, as the host does. The start's address is
// the get_ip_address answer. Tests move the world with
// window.__fakeHost.publish(changes), which merges and publishes.
(() => {
  const config = window.__fakeHostConfig || {};
  const defaults = {
    get_hostname: { ok: true, value: "studio-mac" },
    get_ip_address: { ok: true, value: "192.168.1.20" },
    set_paths: { ok: true, value: null },
    list_files: { ok: true, value: [] },
    get_share_state: { ok: true, share: true },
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
  const noAddress = "Private LAN sharing is unavailable. Connect to Wi-Fi or Ethernet on your local network.";
  const ip = answers.get_ip_address;
  const share = {
    folder: "",
    folderState: "none",
    roots: [],
    phase: "idle",
    address: ip.ok ? ip.value : null,
    port: 41324,
    why: ip.ok ? null : ip.value,
  };

  const publish = (changes) => {
    Object.assign(share, changes);
    window.__corvane.emit("share-changed", JSON.stringify(share));
  };
  const settle = (id, ok, value) => {
    if (id === undefined) return;
    window.__corvane.settle(id, ok, JSON.stringify(value));
  };
  // The call's answer, with what the host does besides: a push takes effect
  // (and is published) before it is answered.
  const finish = (call, ok, value) => {
    if (call.cmd === "set_paths") {
      const serving = ok && share.address !== null;
      const why = serving ? null : ok ? noAddress : value;
      publish({ phase: serving ? "serving" : "notSharing", why });
      settle(call.id, serving, serving ? value : why);
      return;
    }
    if (call.cmd === "get_share_state" && answers.get_share_state.share) {
      settle(call.id, true, share);
      return;
    }
    if (call.cmd === "list_files" && share.folder !== "" && share.folderState !== "ok") {
      settle(call.id, true, []);
      return;
    }
    settle(call.id, ok, value);
  };
  // The JSON text as a single-quoted script string, as the host writes it.
  const scriptString = (json) =>
    "'" + json.replace(/\\/g, "\\\\").replace(/'/g, "\\'").replace(/\u2028/g, "\\u2028").replace(/\u2029/g, "\\u2029") + "'";

  const fakeHost = {
    calls,
    ready: false,
    listDeliveredAt: undefined,
    answers,
    share,
    publish,
    /** Answers the oldest held call of `cmd`. */
    release(cmd, ok, value) {
      const index = held.findIndex((call) => call.cmd === cmd);
      if (index < 0) return false;
      const [call] = held.splice(index, 1);
      finish(call, ok, value);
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
      if (message.cmd === "set_paths") {
        // Never inside the page's own call: the host answers from its loop.
        const path = message.args.path;
        setTimeout(() =>
          publish({
            folder: path,
            folderState: path === "" ? "none" : config.folderState || "ok",
            roots: message.args.selectedRoots,
            phase: "starting",
            why: null,
          }),
        );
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
        finish({ id: message.id, cmd: message.cmd }, answer.ok, answer.value);
      }, answer.delayMs || 0);
    },
  };
})();
