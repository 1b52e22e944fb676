// The desktop shell's page bridge, put into every document it serves before the document's own
// scripts. It gives the page's event module the two things it needs of the shell: invoke, whose
// promise rejects with the plain error text, and the handler table that delivered events are
// dispatched through. It also tells the shell where the elements marked data-window-content
// are, whenever they may have moved: the shell shows a transparent window only where they are.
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

  // Each marked element as the shell draws it: its box (0, 0, width, height) placed in the window
  // by the matrix [a, b, c, d, e, f], its corner radius and how opaque its background is.
  const content = window.webkit.messageHandlers.talvineContent;
  if (!content) return;
  const opacityOf = (color) => {
    const parts = /^rgba?\(([^)]*)\)$/.exec(color)?.[1].split(/[\s,/]+/).filter(Boolean) ?? [];
    if (parts.length < 3) return 0;
    return parts.length > 3 ? Number.parseFloat(parts[3]) : 1;
  };
  const radiusOf = (value, width, height) => {
    const radius = Number.parseFloat(value) || 0;
    return value.endsWith('%') ? (radius / 100) * Math.min(width, height) : radius;
  };
  const shapeOf = (element) => {
    const style = getComputedStyle(element);
    if (style.display === 'none' || style.visibility === 'hidden' || element.getClientRects().length === 0) return null;
    let place;
    let width;
    let height;
    if (style.transform === 'none') {
      const box = element.getBoundingClientRect();
      place = new DOMMatrix([1, 0, 0, 1, box.left, box.top]);
      ({ width, height } = box);
    } else {
      // A transform on the element itself, about its origin, over its laid-out box.
      let left = 0;
      let top = 0;
      for (let at = element; at; at = at.offsetParent) {
        left += at.offsetLeft + (at.offsetParent?.clientLeft ?? 0);
        top += at.offsetTop + (at.offsetParent?.clientTop ?? 0);
      }
      const [x, y] = style.transformOrigin.split(' ').map(Number.parseFloat);
      place = new DOMMatrix([1, 0, 0, 1, left + x, top + y]).multiply(new DOMMatrix(style.transform)).translate(-x, -y);
      width = element.offsetWidth;
      height = element.offsetHeight;
    }
    if (!(width > 0 && height > 0)) return null;
    const alpha = opacityOf(style.backgroundColor) * Number.parseFloat(style.opacity);
    const { a, b, c, d, e, f } = place;
    return [a, b, c, d, e, f, width, height, radiusOf(style.borderTopLeftRadius, width, height), alpha];
  };
  let sent = null;
  let queued = false;
  const resizes = new ResizeObserver(() => queue());
  const report = () => {
    queued = false;
    const marked = [...document.querySelectorAll('[data-window-content]')];
    if (marked.length === 0 && sent === null) return;
    const shapes = [];
    for (const element of marked) {
      resizes.observe(element);
      const shape = shapeOf(element);
      if (shape) shapes.push(shape);
    }
    const text = JSON.stringify(shapes);
    if (text === sent) return;
    sent = text;
    content.postMessage({ content: shapes });
  };
  // Read once the changes of this turn are made; a hidden page has no frames to wait for.
  const queue = () => {
    if (queued) return;
    queued = true;
    queueMicrotask(report);
  };
  const mutations = new MutationObserver(queue);
  mutations.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  // The shell restyles a page when the screen's compositor comes or goes: no element changes size.
  const events = ['resize', 'animationend', 'animationcancel', 'transitionend', 'transitioncancel', 'talvine:restyled'];
  for (const name of events) window.addEventListener(name, queue, true);
  // A page that marks nothing is shown whole and costs nothing more.
  document.addEventListener('DOMContentLoaded', () => {
    if (document.querySelector('[data-window-content]')) return;
    mutations.disconnect();
    for (const name of events) window.removeEventListener(name, queue, true);
  });
})();
