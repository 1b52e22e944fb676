// The windowed history list: only the rows in view and 8 on each side are in the document, each
// in an absolutely placed slot whose height is measured once drawn.
import { h } from '../lib/dom.js';
import { MOD } from '../lib/keys.js';
import { rowKey } from '../lib/rows.js';
import { layout, scrollToShow, visibleRange } from '../lib/windowing.js';
import { Row } from './Row.js';

const ESTIMATE_PX = 64;
const OVERSCAN = 8;

function emptyText(tab, dictateHotkey) {
  switch (tab) {
    case 'pinned':
      return `No pinned items. Press ${MOD}P on a row to pin it.`;
    case 'dictations':
      return `Hold ${dictateHotkey ?? '\u2325D'} anywhere to dictate.`;
    case 'clips':
      return 'Copy something \u2014 it shows up here.';
    default:
      return 'Nothing yet. Copy text or dictate to start.';
  }
}

// The rows' times are read from now, the page's clock unless given.
export function HistoryList(actions, { now = Date.now } = {}) {
  const spacer = h('div', { class: 'list-spacer' });
  const empty = h('div', { class: 'empty', hidden: true });
  const scroller = h('div', { class: 'list' }, spacer, empty);
  // Slot heights by row key; a row that moves keeps its height.
  const heights = new Map();
  // The slots in the document, by row key.
  const slots = new Map();
  // Slots mounted since they were last measured.
  const fresh = [];
  let rows = [];
  let keys = [];
  let geometry = layout([], heights, ESTIMATE_PX);
  let selectedIdx = 0;
  let shownTab = null;
  let lastScrollTop = 0;
  let scrollingUp = false;

  const resizes = new ResizeObserver((entries) => {
    let shift = 0;
    let changed = false;
    for (const entry of entries) {
      const slot = entry.target;
      const key = slot.dataset.key;
      const size = slot.getBoundingClientRect().height;
      const old = heights.get(key) ?? ESTIMATE_PX;
      if (!slots.has(key) || Math.abs(size - old) < 0.5) continue;
      heights.set(key, size);
      changed = true;
      const index = keys.indexOf(key);
      if (index >= 0 && geometry.offsets[index] + old <= scroller.scrollTop) shift += size - old;
    }
    if (!changed) return;
    draw();
    // Rows above the view that grew or shrank must not push the rows in view about.
    if (shift !== 0 && !scrollingUp) scroller.scrollTop += shift;
  });

  scroller.addEventListener('scroll', () => {
    scrollingUp = scroller.scrollTop < lastScrollTop;
    lastScrollTop = scroller.scrollTop;
    draw();
  }, { passive: true });

  function mount(row, index) {
    const key = rowKey(row);
    const entry = { row, index, view: null, slot: h('div', { class: 'slot' }) };
    entry.slot.dataset.key = key;
    const act = (name) => () => actions[name](entry.row);
    entry.view = Row({
      row,
      selected: index === selectedIdx,
      now,
      onSelect: () => actions.select(entry.index),
      onPaste: act('paste'),
      onSpeak: act('speak'),
      onPin: act('pin'),
      onDelete: act('delete'),
    });
    entry.slot.append(entry.view.element);
    scroller.append(entry.slot);
    resizes.observe(entry.slot);
    slots.set(key, entry);
    fresh.push(entry);
    return entry;
  }

  function unmount(key, entry) {
    resizes.unobserve(entry.slot);
    entry.slot.remove();
    slots.delete(key);
  }

  // Heights of slots just mounted, read at once so the first frame is already laid out right.
  function measure(entries) {
    let changed = false;
    for (const entry of entries) {
      const key = entry.slot.dataset.key;
      const size = entry.slot.getBoundingClientRect().height;
      if (size > 0 && Math.abs(size - (heights.get(key) ?? ESTIMATE_PX)) >= 0.5) {
        heights.set(key, size);
        changed = true;
      }
    }
    return changed;
  }

  function draw() {
    place();
    if (measure(fresh.splice(0))) place();
  }

  function place() {
    geometry = layout(keys, heights, ESTIMATE_PX);
    spacer.style.height = `${geometry.total}px`;
    const [start, end] = visibleRange(geometry, scroller.scrollTop, scroller.clientHeight, OVERSCAN);
    const wanted = new Set(keys.slice(start, end));
    for (const [key, entry] of slots) {
      if (!wanted.has(key)) unmount(key, entry);
    }
    // The slots stand in the document in list order, as they are read.
    let previous = empty;
    for (let index = start; index < end; index += 1) {
      const row = rows[index];
      let entry = slots.get(keys[index]);
      if (entry && entry.row !== row) {
        unmount(keys[index], entry);
        entry = null;
      }
      if (!entry) entry = mount(row, index);
      entry.index = index;
      entry.view.setSelected(index === selectedIdx);
      entry.slot.style.transform = `translateY(${geometry.offsets[index]}px)`;
      if (previous.nextSibling !== entry.slot) previous.after(entry.slot);
      previous = entry.slot;
    }
  }

  // Rows drawn for the first time after a scroll are measured, which can move the selected row
  // again: so it is looked at until it stays in view, a few times at most.
  function showSelected() {
    if (rows.length === 0) return;
    for (let pass = 0; pass < 3; pass += 1) {
      const top = geometry.offsets[selectedIdx];
      const bottom = top + geometry.sizes[selectedIdx];
      const target = scrollToShow(top, bottom, scroller.scrollTop, scroller.clientHeight);
      if (target === null || Math.abs(target - scroller.scrollTop) < 1) return;
      scroller.scrollTop = target;
      draw();
    }
  }

  return {
    element: scroller,
    update({ rows: nextRows, selectedIdx: nextSelected, tab, dictateHotkey }) {
      const scroll = nextSelected !== selectedIdx || nextRows.length !== rows.length || tab !== shownTab;
      shownTab = tab;
      rows = nextRows;
      keys = rows.map(rowKey);
      selectedIdx = nextSelected;
      empty.hidden = rows.length > 0;
      if (rows.length === 0) empty.textContent = emptyText(tab, dictateHotkey);
      draw();
      if (scroll) showSelected();
    },
    // The drawn rows' times brought up to now; rows drawn later compute theirs when drawn.
    refreshTimes() {
      for (const entry of slots.values()) entry.view.refreshTime();
    },
  };
}
