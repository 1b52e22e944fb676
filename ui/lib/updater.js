// The two update commands.
import { invoke } from './event.js';

/** @typedef {{version: string, notes?: string | null}} UpdateInfo */

/** @returns {Promise<UpdateInfo | null>} */
export const getPendingUpdate = () => invoke('get_pending_update');

// Never resolves when it succeeds: the application restarts.
export const installUpdate = () => invoke('install_update');
