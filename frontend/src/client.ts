// The typed client over the shell's page client (window.__BRELVO__): command
// names, arguments and answers come from the generated bindings, event
// payloads from events.ts.
import type { CommandName, Commands } from "./generated/bindings";
import type { EventName, Events } from "./events";

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

// What the shell injects into the application's own pages.
export interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<unknown>;
  readonly windowLabel: string;
}

// A command's error value (a text, or a record for the recovery commands)
// with the command it came from.
export class CommandError extends Error {
  constructor(
    readonly command: string,
    readonly value: unknown,
  ) {
    super(errorText(value));
    this.name = "CommandError";
  }
}

// The plain text of an error value: a text as it is, a record's message (or
// its kind), anything else as JSON.
export function errorText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  if (value && typeof value === "object") {
    const v = value as Record<string, unknown>;
    if (typeof v.message === "string") return v.message;
    if (typeof v.type === "string") return v.type;
  }
  return JSON.stringify(value);
}

type ArgsOf<K extends CommandName> = Commands[K]["args"];
// Commands without arguments may be called without an argument record.
type ArgList<K extends CommandName> = {} extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

export class Client {
  constructor(private readonly bridge: Bridge) {}

  get windowLabel(): string {
    return this.bridge.windowLabel;
  }

  async invoke<K extends CommandName>(cmd: K, ...args: ArgList<K>): Promise<Commands[K]["ok"]> {
    try {
      return (await this.bridge.invoke(cmd, (args[0] ?? {}) as Record<string, unknown>)) as Commands[K]["ok"];
    } catch (e) {
      throw new CommandError(cmd, e);
    }
  }

  // Only events of `event` reach the handler; the promise gives the function
  // that stops listening.
  listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Promise<() => void> {
    return this.bridge.listen(event, (e) => {
      if (e.event === event) handler(e.payload as Events[E]);
    });
  }

  emit<E extends EventName>(event: E, payload: Events[E]): Promise<unknown> {
    return this.bridge.emit(event, payload);
  }
}

// A client that rejects every call, for a page opened outside the shell.
class DetachedBridge implements Bridge {
  readonly windowLabel = "";
  invoke(): Promise<unknown> {
    return Promise.reject("Not running inside the Brelvo shell.");
  }
  listen(): Promise<() => void> {
    return Promise.resolve(() => {});
  }
  emit(): Promise<unknown> {
    return Promise.resolve(null);
  }
}

export function shellClient(): Client {
  const b = (globalThis as { __BRELVO__?: Bridge }).__BRELVO__;
  return new Client(b ?? new DetachedBridge());
}
