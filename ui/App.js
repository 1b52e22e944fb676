// The main window's page: one card with the header, banners, search, tabs, the windowed history
// list and the footer, a toast and the Settings sheet over it. It loads its copy of the history
// once and keeps it current from the core's events.
import { h } from './lib/dom.js';
import { listen } from './lib/event.js';
import { api } from './lib/ipc.js';
import { clampIndex, keyAction, stepTab } from './lib/keys.js';
import { blockedNotice, clipToRow, dictationToRow, mergeLoaded, putFirst } from './lib/rows.js';
import { SEMANTIC_MIN_SCORE, SEMANTIC_TOP_K, rankRows } from './lib/search.js';
import { SemanticSearch } from './lib/semantic.js';
import { whileShown } from './lib/times.js';
import { getPendingUpdate, installUpdate } from './lib/updater.js';
import { Banners } from './components/Banners.js';
import { Footer } from './components/Footer.js';
import { Header } from './components/Header.js';
import { HistoryList } from './components/HistoryList.js';
import { SearchBar } from './components/SearchBar.js';
import { Settings } from './components/Settings.js';
import { Tabs } from './components/Tabs.js';

const TOAST_MS = 2600;

// Rows are built once per record, so a record that did not change keeps its drawn row.
const clipRows = new WeakMap();
const dictationRows = new WeakMap();
function cachedRow(cache, build, record) {
  let row = cache.get(record);
  if (!row) {
    row = build(record);
    cache.set(record, row);
  }
  return row;
}

function replaceHotkey(list, info) {
  return [...list.filter((entry) => entry.action !== info.action), info];
}

export class App {
  constructor(root) {
    this.root = root;
    this.state = {
      tab: 'clips',
      settingsOpen: false,
      query: '',
      clips: [],
      dictations: [],
      selectedIdx: 0,
      hotkeys: [],
      signedIn: false,
      searching: false,
      semanticOrder: null,
      accessibilityOk: true,
      dbReset: false,
      update: null,
      updating: false,
      notice: null,
    };
    this.loaded = false;
    this.unlisten = [];
    this.toastTimer = null;
    this.settings = null;
    this.focusBeforeSheet = null;
    this.rankedFor = null;
    this.rows = [];
    this.pending = false;
    this.semantic = new SemanticSearch({
      search: (query) => api.semanticSearch(query),
      onChange: (change) => {
        const patch = {};
        if ('searching' in change) patch.searching = change.searching;
        if ('scores' in change) patch.semanticOrder = change.scores;
        this.set(patch);
      },
    });
    this.build();
    this.times = whileShown(() => this.list.refreshTimes());
    this.onVisibility = () => (document.visibilityState === 'visible' ? this.times.shown() : this.times.hidden());
    document.addEventListener('visibilitychange', this.onVisibility);
    this.onVisibility();
    this.onKeyDown = (event) => this.handleKey(event);
    window.addEventListener('keydown', this.onKeyDown);
    this.render();
    this.search.input.focus();
    this.load();
    this.subscribe();
  }

  build() {
    this.header = Header({
      onToggleSettings: () => this.set({ settingsOpen: !this.state.settingsOpen }),
      onClose: () => api.hideWindow().catch(() => {}),
    });
    this.banners = Banners({
      onGrant: () => api.openAccessibilitySettings().catch(() => {}),
      onRecheck: () => this.recheckAccessibility(),
      onDismiss: () => this.set({ dbReset: false }),
      onInstall: () => this.doInstallUpdate(),
    });
    this.search = SearchBar({
      onChange: (query) => {
        this.set({ query });
        this.semantic.queryChanged(query);
      },
    });
    this.tabs = Tabs({ onChange: (tab) => this.set({ tab }) });
    this.list = HistoryList({
      select: (index) => this.set({ selectedIdx: index }),
      paste: (row) => this.doPaste(row),
      speak: (row) => this.doSpeak(row),
      pin: (row) => this.doPin(row),
      delete: (row) => this.doDelete(row),
    });
    this.footer = Footer();
    this.toast = h('div', { class: 'toast', role: 'status', hidden: true });
    this.sheet = h('div', { class: 'sheet', 'data-window-content': true, role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Settings', hidden: true });
    this.card = h('div', { class: 'card-root', 'data-window-content': true },
      this.header.element, this.banners.element, this.search.element, this.tabs.element, this.list.element,
      this.footer.element, this.toast, this.sheet);
    this.root.replaceChildren(this.card);
  }

  set(patch) {
    Object.assign(this.state, patch);
    if (this.pending) return;
    this.pending = true;
    queueMicrotask(() => {
      this.pending = false;
      this.render();
    });
  }

  // The displayed rows, ranked again only when their inputs changed.
  displayedRows() {
    const { tab, clips, dictations, query, semanticOrder } = this.state;
    const inputs = [tab, clips, dictations, query, semanticOrder];
    if (this.rankedFor && inputs.every((value, i) => value === this.rankedFor[i])) return this.rows;
    let rows = [];
    if (tab !== 'dictations') rows = clips.map((clip) => cachedRow(clipRows, clipToRow, clip));
    if (tab !== 'clips') rows = rows.concat(dictations.map((d) => cachedRow(dictationRows, dictationToRow, d)));
    if (tab === 'pinned') rows = rows.filter((row) => row.pinned);
    this.rows = rankRows(rows, query, semanticOrder, { minScore: SEMANTIC_MIN_SCORE, topK: SEMANTIC_TOP_K });
    this.rankedFor = inputs;
    return this.rows;
  }

  counts() {
    const { clips, dictations } = this.state;
    const pinned = clips.filter((c) => c.pinned).length + dictations.filter((d) => d.pinned).length;
    return { clips: clips.length, dictations: dictations.length, pinned, all: clips.length + dictations.length };
  }

  dictateHotkey() {
    return this.state.hotkeys.find((info) => info.action === 'dictate')?.display ?? null;
  }

  render() {
    const s = this.state;
    const rows = this.displayedRows();
    const clamped = clampIndex(s.selectedIdx, rows.length);
    if (clamped !== s.selectedIdx) s.selectedIdx = clamped;
    this.header.update(s);
    this.banners.update(s);
    this.search.update(s);
    this.tabs.update({ current: s.tab, counts: this.counts() });
    this.list.update({ rows, selectedIdx: s.selectedIdx, tab: s.tab, dictateHotkey: this.dictateHotkey() });
    this.footer.update({ dictateHotkey: this.dictateHotkey() });
    this.toast.hidden = s.notice === null;
    if (s.notice !== null && this.toast.textContent !== s.notice) this.toast.textContent = s.notice;
    this.renderSheet();
  }

  renderSheet() {
    const { settingsOpen, hotkeys, signedIn } = this.state;
    const props = {
      hotkeys,
      signedIn,
      onSignIn: () => api.signInStart().catch(() => {}),
      onSignOut: () => api.signOutNow().catch(() => {}),
      onChange: (info) => this.set({ hotkeys: replaceHotkey(this.state.hotkeys, info) }),
      onClose: () => this.set({ settingsOpen: false }),
    };
    if (settingsOpen && !this.settings) {
      this.focusBeforeSheet = document.activeElement;
      this.settings = Settings(props);
      this.sheet.replaceChildren(this.settings.element);
      this.sheet.hidden = false;
      this.cover(true);
      this.sheet.querySelector('button, select, input')?.focus();
    } else if (settingsOpen) {
      this.settings.update(props);
    } else if (this.settings) {
      this.settings.destroy();
      this.settings = null;
      this.sheet.replaceChildren();
      this.sheet.hidden = true;
      this.cover(false);
      const back = this.focusBeforeSheet;
      this.focusBeforeSheet = null;
      if (back && back !== document.body && back.isConnected) back.focus();
    }
  }

  // Under the open sheet nothing takes the pointer, the focus or a key.
  cover(covered) {
    for (const part of this.card.children) {
      if (part !== this.sheet) part.inert = covered;
    }
  }

  selectedRow() {
    return this.displayedRows()[this.state.selectedIdx] ?? null;
  }

  // Where the focus is, for the keyboard rules: the list's keys apply in the list, in the search
  // field and where nothing has the focus; a focused button takes its own Enter.
  focusContext() {
    const focused = document.activeElement;
    const nowhere = focused === null || focused === document.body;
    return {
      inList: nowhere || focused === this.search.input || this.list.element.contains(focused),
      onButton: !nowhere && focused.closest('button') !== null,
    };
  }

  handleKey(event) {
    const action = keyAction(event, {
      settingsOpen: this.state.settingsOpen,
      hasRow: this.selectedRow() !== null,
      ...this.focusContext(),
    });
    if (!action) return;
    event.preventDefault();
    const row = this.selectedRow();
    const count = this.displayedRows().length;
    switch (action.type) {
      case 'closeSettings':
        this.set({ settingsOpen: false });
        break;
      case 'hide':
        api.hideWindow().catch(() => {});
        break;
      case 'tab':
        this.set({ tab: action.tab });
        break;
      case 'tabStep':
        this.set({ tab: stepTab(this.state.tab, action.step) });
        break;
      case 'down':
        this.set({ selectedIdx: Math.min(count - 1, this.state.selectedIdx + 1) });
        break;
      case 'up':
        this.set({ selectedIdx: Math.max(0, this.state.selectedIdx - 1) });
        break;
      case 'paste':
        this.doPaste(row);
        break;
      case 'speak':
        this.doSpeak(row);
        break;
      case 'pin':
        this.doPin(row);
        break;
      case 'delete':
        this.doDelete(row);
        break;
      default:
        break;
    }
  }

  doPaste(row) {
    const sent = row.image ? api.pasteClipImage(row.id) : api.pasteText(row.text);
    sent.catch(() => {});
  }

  doSpeak(row) {
    if (row.image) return;
    api.speakText(row.text).catch(() => {});
  }

  listOf(kind) {
    return kind === 'clip' ? 'clips' : 'dictations';
  }

  doPin(row) {
    const pinned = !row.pinned;
    api.setPinned(row.kind, row.id, pinned).then(() => {
      const name = this.listOf(row.kind);
      this.set({ [name]: this.state[name].map((entry) => (entry.id === row.id ? { ...entry, pinned } : entry)) });
    }, () => {});
  }

  doDelete(row) {
    api.deleteRow(row.kind, row.id).then(() => {
      const name = this.listOf(row.kind);
      this.set({ [name]: this.state[name].filter((entry) => entry.id !== row.id) });
    }, () => {});
  }

  doInstallUpdate() {
    if (!this.state.update || this.state.updating) return;
    this.set({ updating: true });
    installUpdate().catch((error) => {
      console.warn('[talvine] update install failed', error);
      this.set({ updating: false });
    });
  }

  recheckAccessibility() {
    api.accessibilityTrusted().then((ok) => this.set({ accessibilityOk: ok }), () => {});
  }

  flashNotice(text) {
    if (this.toastTimer !== null) clearTimeout(this.toastTimer);
    this.toastTimer = setTimeout(() => {
      this.toastTimer = null;
      this.set({ notice: null });
    }, TOAST_MS);
    this.set({ notice: text });
  }

  async load() {
    try {
      const [clips, dictations, hotkeys, signedIn, accessibilityOk, dbReset] = await Promise.all([
        api.listClips(),
        api.listDictations(),
        api.getHotkeys(),
        api.signedIn(),
        api.accessibilityTrusted(),
        api.dbWasReset().catch(() => false),
      ]);
      // Rows that events brought before the lists answered are newer than the lists, or the same.
      this.loaded = true;
      this.set({
        clips: mergeLoaded(clips, this.state.clips),
        dictations: mergeLoaded(dictations, this.state.dictations),
        hotkeys,
        signedIn,
        accessibilityOk,
        dbReset,
      });
    } catch (error) {
      console.warn('[talvine] loading the history failed', error);
    }
  }

  async subscribe() {
    const handlers = [
      ['clipboard:new', ({ payload }) => this.set({ clips: putFirst(this.state.clips, payload) })],
      ['clipboard:blocked', ({ payload }) => this.flashNotice(blockedNotice(payload?.reason))],
      ['dictation:appended', ({ payload }) => this.set({ dictations: putFirst(this.state.dictations, payload) })],
      ['auth:changed', ({ payload }) => this.set({ signedIn: payload === true })],
      ['window:shown', () => this.onShown()],
      ['update:available', ({ payload }) => this.set({ update: payload })],
      ['hotkeys:changed', ({ payload }) => this.set({ hotkeys: replaceHotkey(this.state.hotkeys, payload) })],
    ];
    try {
      for (const [event, handler] of handlers) this.unlisten.push(await listen(event, handler));
    } catch (error) {
      console.warn('[talvine] subscribing failed', error);
      return;
    }
    getPendingUpdate().then((update) => this.set({ update }), () => {});
  }

  onShown() {
    this.set({ settingsOpen: false });
    this.times.shown();
    // Showing the panel moves the focus to its first control after this handler has run.
    requestAnimationFrame(() => {
      this.search.input.focus();
      this.search.input.select();
    });
    this.recheckAccessibility();
  }

  destroy() {
    window.removeEventListener('keydown', this.onKeyDown);
    document.removeEventListener('visibilitychange', this.onVisibility);
    this.times.hidden();
    this.semantic.dispose();
    for (const stop of this.unlisten.splice(0)) stop();
    if (this.settings) this.settings.destroy();
  }
}
