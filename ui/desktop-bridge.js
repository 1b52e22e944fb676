// The desktop shell's page bridge, put into every document it serves before the document's own
// scripts. It gives the page's event module the two things it needs of the shell: invoke, whose
// promise rejects with the plain error text, and the handler table that delivered events are
// dispatched through.
(() => {
  if (location.protocol !== 'talvine:' || window.__TALVINE_INTERNALS__) return;
  const channel = window.webkit.messageHandlers.talvine;
  const handlers = new Map();
  let next = 1;
  const text = (error) => (error instanceof Error ? error.message : error);
  Object.defineProperty(window, '__TALVINE_INTERNALS__', { value: Object.freeze({
    invoke(cmd, args = {}) {
      // Raw bytes travel as a list of numbers: the message channel turns typed arrays into objects.
      const raw = args instanceof ArrayBuffer ? new Uint8Array(args)
        : ArrayBuffer.isView(args) ? new Uint8Array(args.buffer, args.byteOffset, args.byteLength) : null;
      const message = raw ? { cmd, bytes: Array.from(raw) } : { cmd, args: args ?? {} };
      return channel.postMessage(message).catch((error) => { throw text(error); });
    },
    callback(handler) { const id = next++; handlers.set(id, handler); return id; },
    unregister(id) { handlers.delete(id); },
    deliver(event, payload, ids) {
      for (const id of ids) {
        const handler = handlers.get(id);
        if (!handler) continue;
        try { handler({ event, id, payload }); } catch (error) { console.error(error); }
      }
    },
  }) });
})();
