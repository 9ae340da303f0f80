// The native host's command channel, installed by the window shell before any page script.
export interface NativeIpc {
  invoke(command: string, payload: unknown): Promise<unknown>;
  listen(eventName: string, callback: (payload: unknown) => void): () => void;
  // True when the host's windows have the system's own frame (title bar and buttons).
  nativeFrame?: boolean;
}

export function nativeIpc(): NativeIpc | null {
  const ipc = (window as unknown as { __TESSARY_IPC__?: NativeIpc }).__TESSARY_IPC__;
  return ipc && typeof ipc.invoke === 'function' && typeof ipc.listen === 'function' ? ipc : null;
}
