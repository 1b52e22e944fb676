// Entry of the main window's page.
import { App } from './App.js';

const app = new App(document.getElementById('root'));
window.addEventListener('pagehide', () => app.destroy());
