// Runs before any module: the storage-key table for the pages' pre-paint script.
import { storageKeys } from './edition';

(window as unknown as { __TSY_EDITION_STORAGE__: typeof storageKeys }).__TSY_EDITION_STORAGE__ = { ...storageKeys };
