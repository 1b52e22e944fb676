// The page side of the window shell's command and event layer: invoke() calls a named command and
// listen() subscribes to an event the core broadcasts. Both go through the transport the shell
// puts into every page it serves itself, window.__TALVINE_INTERNALS__.

function transport() {
  const internals = window.__TALVINE_INTERNALS__;
  if (!internals) throw 'the window shell is not reachable from this page';
  return internals;
}

// Resolves with the command's JSON answer (null when it has none); rejects with its error text.
export function invoke(command, args = {}) {
  return transport().invoke(command, args);
}

// Resolves, once the shell has registered the handler, with the operation that unsubscribes it.
// The handler receives { event, id, payload } once per emission, from any source.
export async function listen(event, handler) {
  const internals = transport();
  const id = internals.callback(handler);
  try {
    await internals.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id });
  } catch (error) {
    internals.unregister(id);
    throw error;
  }
  return async () => {
    internals.unregister(id);
    await internals.invoke('plugin:event|unlisten', { event, eventId: id });
  };
}
