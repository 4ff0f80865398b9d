// An imitation of the desktop backend inside the page, used when the page runs
// without the shell's bridge. It accepts any sign-in, connects half a second
// after a start and makes a sample delivery every 2.2 seconds, with now and
// then a message of the tunnel's own (SIM_MESSAGES). It talks to nothing
// outside the page and stores nothing.
import { shownValue, signatureHeaders } from "../model/redaction";
import type {
  ReplayEdit,
  Backend,
  Delivery,
  DesktopConfig,
  EndpointInfo,
  EventName,
  EventPayloads,
  Handler,
  HistoryPage,
  HistoryState,
  LocalAnswer,
  Matcher,
  TunnelStatus,
} from "./types";
import { systemClock, type Clock } from "./clock";
import { filterDeliveries } from "../model/filter";

export const SIM_CONNECT_DELAY_MS = 500;
export const SIM_DELIVERY_EVERY_MS = 2200;
export const SIM_HISTORY_LIMIT = 200;
export const SIM_DAEMON_ID = "6067544f";
export const SIM_NAME = "macbook-pro";
export const SIM_SERVER = "api.quillfen.io";
export const SIM_EMAIL = "dev@quillfen.io";

export const SIM_ENDPOINTS: readonly EndpointInfo[] = [
  { id: "ep-payments", name: "payments", slug: "payments", publicId: "wep_pay01" },
  { id: "ep-github", name: "github", slug: "github", publicId: "wep_gh002" },
  { id: "ep-wiki", name: "wikimedia", slug: "wikimedia", publicId: "wep_wk003" },
];

interface Template {
  statusCode: number;
  durationMs: number;
  failed?: boolean;
  endpoint: string;
  endpointId: string;
  transformed?: boolean;
  body: Record<string, unknown>;
}

export const SIM_TEMPLATES: readonly Template[] = [
  {
    statusCode: 200, durationMs: 2, endpoint: "payments", endpointId: "ep-payments", transformed: true,
    body: { type: "invoice.paid", amount: 4200, currency: "usd", customer: "cus_9Z" },
  },
  {
    statusCode: 200, durationMs: 6, endpoint: "github", endpointId: "ep-github",
    body: { type: "edit", wiki: "wikidatawiki", title: "Q55712", user: "Dorvanel", bot: false },
  },
  {
    statusCode: 502, durationMs: 18, failed: true, endpoint: "wikimedia", endpointId: "ep-wiki",
    body: { type: "log", wiki: "commonswiki", title: "File:Sunset.jpg", log_action: "delete" },
  },
  {
    statusCode: 200, durationMs: 3, endpoint: "wikimedia", endpointId: "ep-wiki",
    body: { type: "new", wiki: "nlwiki", title: "Finsterwolde", user: "NLbot" },
  },
  {
    statusCode: 200, durationMs: 1, endpoint: "payments", endpointId: "ep-payments", transformed: true,
    body: { type: "charge.succeeded", amount: 1999, title: "Kategorie:Physik" },
  },
];

/**
 * The tunnel's own messages, one after every delivery whose number (from 1)
 * is a key: an answered ping, a rejected signature, a server error.
 */
export const SIM_MESSAGES: ReadonlyMap<number, { event: "tunnel:info" | "tunnel:error"; kind: string; message: string }> =
  new Map([
    [1, { event: "tunnel:info", kind: "ping", message: "a1b2c3d4" }],
    [2, { event: "tunnel:info", kind: "ping", message: "9f8e7d6c" }],
    [3, { event: "tunnel:error", kind: "security", message: "rejected message with invalid signature" }],
    [5, { event: "tunnel:error", kind: "server_error", message: "rate limited" }],
  ] as const);

/** The answer a simulated local server gives. */
function simulatedAnswer(status: number): LocalAnswer {
  return {
    status,
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ ok: status < 400 }),
    bodyTruncated: false,
    error: "",
  };
}

/** A file name from a case's name, as the desktop makes it: lower-case letters and digits, "-" between. */
function fileStem(name: string): string {
  const stem = name.toLowerCase().replace(/[^a-z0-9]+/g, "-").slice(0, 60).replace(/^-+|-+$/g, "");
  return stem || "case";
}

/** Text in single quotes for a POSIX shell. */
function shellQuote(text: string): string {
  return `'${text.replace(/'/g, "'\\''")}'`;
}

export function createSimulatedBackend(clock: Clock = systemClock): Backend {
  let signedIn = false;
  let running = false;
  let connected = false;
  let startedAt = 0;
  let delivered = 0;
  let history: Delivery[] = [];
  let cursor = 0;
  let ticks = 0;
  let replays = 0;
  let retention = { days: 7, maxMiB: 200 };
  let connectTimer: unknown = undefined;
  let deliveryTimer: unknown = undefined;
  let settings: DesktopConfig = {
    host: "localhost",
    port: 3000,
    endpoints: "",
    serverUrl: SIM_SERVER,
    autoStart: true,
    email: SIM_EMAIL,
  };
  // Each subscription is its own entry, so that unsubscribing removes exactly
  // that one even when the same function is subscribed twice.
  const handlers = new Map<string, Array<{ fn: (payload: unknown) => void }>>();

  function emit<K extends EventName>(name: K, payload: EventPayloads[K]) {
    for (const entry of [...(handlers.get(name) ?? [])]) entry.fn(payload);
  }

  function snapshot(): TunnelStatus {
    return {
      loggedIn: signedIn,
      running,
      connected,
      daemonId: connected ? SIM_DAEMON_ID : "",
      name: SIM_NAME,
      host: settings.host,
      port: settings.port,
      serverUrl: settings.serverUrl,
      email: settings.email ?? "",
      uptimeSec: running ? Math.max(0, Math.floor((clock.now() - startedAt) / 1000)) : 0,
      delivered,
      lastError: "",
      waiting: "",
    };
  }

  function cancelTimers() {
    if (connectTimer !== undefined) clock.clearTimeout(connectTimer);
    if (deliveryTimer !== undefined) clock.clearInterval(deliveryTimer);
    connectTimer = undefined;
    deliveryTimer = undefined;
  }

  function makeDelivery(): Delivery {
    const t = SIM_TEMPLATES[cursor];
    cursor = (cursor + 1) % SIM_TEMPLATES.length;
    const now = clock.now();
    const d: Delivery = {
      id: `mock-${now}`,
      method: "POST",
      path: "/",
      statusCode: t.statusCode,
      durationMs: t.durationMs,
      eventId: `evt_${Math.floor(now / 1000)}`,
      at: new Date(now).toISOString(),
      failed: t.failed ?? false,
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(t.body),
      endpoint: t.endpoint,
      endpointId: t.endpointId,
      rule: "to-tunnel",
      response: simulatedAnswer(t.statusCode),
    };
    if (t.transformed !== undefined) d.transformed = t.transformed;
    return d;
  }

  function simulatedTestCase(d: Delivery, withBody: boolean, fields: string[], reveal: boolean): Record<string, unknown> {
    if (!d.response || d.response.status === 0) throw new Error(`delivery "${d.id}" has no answer of the local server to expect`);
    const expect: Record<string, unknown> = { status: d.response.status };
    if (withBody) expect.body = d.response.body;
    if (fields.length > 0) {
      const json: Record<string, unknown> = {};
      for (const pointer of fields) {
        let at: unknown = JSON.parse(d.response.body || "null");
        for (const part of pointer.split("/").slice(1)) {
          const key = part.replace(/~1/g, "/").replace(/~0/g, "~");
          at = at !== null && typeof at === "object" && key in at ? (at as Record<string, unknown>)[key] : undefined;
        }
        if (at === undefined) throw new Error(`the answer has no ${pointer}`);
        json[pointer] = at;
      }
      expect.json = json;
    }
    const name = `${d.method} ${d.path} (${d.eventId})`;
    const named = signatureHeaders(settings);
    const headers = Object.fromEntries(
      Object.entries(d.headers ?? {}).map(([header, value]) => [header, shownValue(header, value, reveal, named)]),
    );
    return { quillfenTestCase: 1, name, request: { method: d.method, path: d.path, headers, body: d.body ?? "" }, expect };
  }

  function find(id: string): Delivery {
    const d = history.find((x) => x.id === id);
    if (!d) throw new Error(`no delivery "${id}" in the history`);
    return d;
  }

  function curlOf(d: Delivery, reveal: boolean): string {
    const parts = ["curl", "--request", d.method, shellQuote(`http://${settings.host}:${settings.port}${d.path}`)];
    for (const [name, value] of Object.entries(d.headers ?? {})) {
      parts.push("--header", shellQuote(`${name}: ${shownValue(name, value, reveal, signatureHeaders(settings))}`));
    }
    if (d.body) parts.push("--data-binary", shellQuote(d.body));
    return parts.join(" ") + "\n";
  }

  /** A replay of a history entry, with `extra` members, put first and announced. */
  function replayEntry(id: string, extra: Partial<Delivery>): Delivery {
    const original = find(id);
    const now = clock.now();
    replays += 1;
    const d: Delivery = {
      ...original,
      ...extra,
      id: `r${now}-${replays}`,
      at: new Date(now).toISOString(),
      statusCode: 200,
      failed: false,
      response: simulatedAnswer(200),
      replayOf: original.id,
    };
    delete d.error;
    history = [d, ...history];
    if (history.length > SIM_HISTORY_LIMIT) history.pop();
    emit("tunnel:delivery", d);
    return d;
  }

  function tick() {
    const d = makeDelivery();
    history = [d, ...history];
    if (history.length > SIM_HISTORY_LIMIT) history.pop();
    if (!d.failed) delivered += 1;
    emit("tunnel:delivery", d);
    ticks += 1;
    const m = SIM_MESSAGES.get(ticks);
    if (m) emit(m.event, { kind: m.kind, message: m.message });
  }

  return {
    async Login(email: string) {
      signedIn = true;
      settings = { ...settings, email };
    },
    async Logout() {
      signedIn = false;
      running = false;
      connected = false;
      cancelTimers();
    },
    async IsLoggedIn() {
      return signedIn;
    },
    async StartTunnel() {
      if (running) return;
      running = true;
      startedAt = clock.now();
      delivered = 0;
      connectTimer = clock.setTimeout(() => {
        connectTimer = undefined;
        connected = true;
        emit("tunnel:connected", snapshot());
      }, SIM_CONNECT_DELAY_MS);
      deliveryTimer = clock.setInterval(tick, SIM_DELIVERY_EVERY_MS);
    },
    async StopTunnel() {
      running = false;
      connected = false;
      cancelTimers();
      emit("tunnel:stopped", snapshot());
    },
    async Status() {
      return snapshot();
    },
    async RecentDeliveries(count: number) {
      return count <= 0 ? [...history] : history.slice(0, count);
    },
    async GetConfig() {
      return structuredClone(settings);
    },
    async SetConfig(config: DesktopConfig) {
      const next = { ...settings } as Record<string, unknown>;
      for (const [k, v] of Object.entries(config ?? {})) {
        if (v !== undefined) next[k] = structuredClone(v);
      }
      settings = next as unknown as DesktopConfig;
    },
    async SetAutoStart(on: boolean) {
      settings = { ...settings, autoStart: on };
    },
    async ListEndpoints() {
      return SIM_ENDPOINTS.map((e) => ({ ...e }));
    },
    async ReplayDelivery(id: string) {
      return replayEntry(id, {});
    },
    async ReplayResigned(id: string) {
      const original = find(id);
      const setups = settings.signing ?? [];
      if (!setups.some((s) => s.endpointId === (original.endpointId ?? "") || s.endpointId === "")) {
        throw new Error(`re-sign ${id}: no signing secret for this endpoint`);
      }
      return replayEntry(id, { resigned: true, signature: "signature valid" });
    },
    async ReplayEdited(id: string, edit: ReplayEdit) {
      const extra: Partial<Delivery> = { edited: true };
      if (edit.method !== undefined) extra.method = edit.method;
      if (edit.path !== undefined) extra.path = edit.path;
      if (edit.headers !== undefined) extra.headers = edit.headers;
      if (edit.body !== undefined) extra.body = edit.body;
      if (edit.resign) extra.resigned = true;
      return replayEntry(id, extra);
    },
    async SetSigningSecret(endpointId: string, scheme: string, header: string, secret: string) {
      const setups = (settings.signing ?? []).filter((s) => s.endpointId !== endpointId);
      if (!["hmac-sha256", "timestamped", "standard"].includes(scheme)) throw new Error(`unknown signing scheme "${scheme}"`);
      if (secret === "" && setups.length === (settings.signing ?? []).length) throw new Error("a signing secret is needed");
      settings = { ...settings, signing: [...setups, { endpointId, scheme, header }] };
    },
    async RemoveSigningSecret(endpointId: string) {
      settings = { ...settings, signing: (settings.signing ?? []).filter((s) => s.endpointId !== endpointId) };
    },
    async CurlCommand(id: string) {
      return curlOf(find(id), false);
    },
    async RevealedCurlCommand(id: string) {
      return curlOf(find(id), true);
    },
    async QueryHistory(filter: Matcher, offset: number, limit: number): Promise<HistoryPage> {
      const matching = filterDeliveries(history, filter ?? {});
      return { deliveries: matching.slice(offset, offset + limit), total: matching.length, offset };
    },
    async HistoryStatus(): Promise<HistoryState> {
      return {
        kept: false,
        reason: "the simulated backend keeps the history in memory only",
        path: "",
        ...retention,
        count: history.length,
        bytes: 0,
      };
    },
    async ClearHistory() {
      history = [];
    },
    async SetHistoryRetention(days: number, maxMiB: number) {
      retention = { days, maxMiB };
    },
    async SaveTestCase(id: string) {
      find(id);
      throw new Error("the simulated backend writes no files");
    },
    async SaveTestCases(ids: string[]) {
      ids.forEach(find);
      throw new Error("the simulated backend writes no files");
    },
    async TestCaseFile(ids: string[], withBody: boolean, fields: string[], reveal: boolean) {
      const cases = ids.map((id) => simulatedTestCase(find(id), withBody, fields, reveal));
      if (cases.length === 0) throw new Error("choose at least one delivery");
      const name = cases.length === 1 ? `${fileStem(String(cases[0].name))}.json` : "quillfen-test-cases.json";
      return { name, text: JSON.stringify(cases.length === 1 ? cases[0] : cases, null, 2) + "\n" };
    },
    async GetDelivery(id: string) {
      return find(id);
    },
    async ExportHar(filter: Matcher, ids: string[], reveal: boolean) {
      const list = ids.length > 0 ? ids.map(find) : filterDeliveries(history, filter ?? {});
      const named = signatureHeaders(settings);
      return JSON.stringify({ log: { version: "1.2", creator: { name: "Quillfen Desktop", version: "simulated" }, entries: list.map((d) => ({
        startedDateTime: d.at, time: d.durationMs,
        request: { method: d.method, url: `http://${settings.host}:${settings.port}${d.path}`, httpVersion: "HTTP/1.1",
          cookies: [], headers: Object.entries(d.headers ?? {}).map(([name, value]) => ({ name, value: shownValue(name, value, reveal, named) })), queryString: [],
          ...(d.body ? { postData: { mimeType: d.headers?.["Content-Type"] ?? "", text: d.body } } : {}),
          headersSize: -1, bodySize: (d.body ?? "").length },
        response: { status: d.statusCode, statusText: "", httpVersion: "HTTP/1.1", cookies: [], headers: [],
          content: { size: (d.response?.body ?? "").length, mimeType: "", text: d.response?.body ?? "" },
          redirectURL: "", headersSize: -1, bodySize: -1 },
        cache: {}, timings: { send: 0, wait: d.durationMs, receive: 0 },
      })) } }, null, 2);
    },
    async SaveFileAs() {
      throw new Error("this window has no save dialog");
    },
    async ChooseFolder() {
      throw new Error("this window has no folder dialog");
    },
    subscribe<K extends EventName>(name: K, handler: Handler<K>) {
      const entry = { fn: handler as (payload: unknown) => void };
      const list = handlers.get(name) ?? [];
      list.push(entry);
      handlers.set(name, list);
      return () => {
        const cur = handlers.get(name) ?? [];
        const i = cur.indexOf(entry);
        if (i >= 0) cur.splice(i, 1);
      };
    },
  };
}
