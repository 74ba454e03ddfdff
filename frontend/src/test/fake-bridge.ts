// A stand-in for the shell's page client: answers commands from handlers,
// records every call, and delivers events to listeners.
import type { Bridge, ShellEvent } from "../client";

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements Bridge {
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private listeners: { event: string; fn: (e: ShellEvent) => void }[] = [];
  constructor(
    private handlers: Record<string, Handler> = {},
    readonly windowLabel = "main",
  ) {}

  on(cmd: string, handler: Handler): this {
    this.handlers[cmd] = handler;
    return this;
  }

  // The handler that answers `cmd` now, to be wrapped by a test.
  handler(cmd: string): Handler {
    const h = this.handlers[cmd];
    if (!h) throw new Error(`no handler for ${cmd}`);
    return h;
  }

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers[cmd];
    if (!handler) throw `Command ${cmd} not found`;
    return handler(args);
  }

  async listen(event: string, fn: (e: ShellEvent) => void): Promise<() => void> {
    const l = { event, fn };
    this.listeners.push(l);
    return () => {
      this.listeners = this.listeners.filter((x) => x !== l);
    };
  }

  async emit(event: string, payload?: unknown): Promise<unknown> {
    this.fire(event, payload);
    return null;
  }

  // Every page hears every event; the client filters by name.
  fire(event: string, payload: unknown): void {
    for (const l of this.listeners) l.fn({ event, payload });
  }

  named(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}
