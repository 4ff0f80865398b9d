// Records exchanged with the desktop backend, in the JSON shapes it sends.

/** The tunnel's state as the backend reports it. Every key is always present. */
export interface TunnelStatus {
  loggedIn: boolean;
  running: boolean;
  connected: boolean;
  daemonId: string;
  name: string;
  host: string;
  port: number;
  serverUrl: string;
  email: string;
  uptimeSec: number;
  delivered: number;
  lastError: string;
  /** "Waiting for localhost:3000" while deliveries wait for a local server that refused them; else "". */
  waiting: string;
}

/** What the local server answered: its status, headers and body, or the failure. */
export interface LocalAnswer {
  status: number;
  headers: Record<string, string>;
  /** At most 65,536 bytes, as returned to the service. */
  body: string;
  /** The answer's body went on beyond what is kept. */
  bodyTruncated: boolean;
  /** The failure's text when there was no answer; else empty. */
  error: string;
}

/** One entry of the delivery history; optional keys are left out when empty. */
export interface Delivery {
  id: string;
  method: string;
  path: string;
  statusCode: number;
  durationMs: number;
  eventId: string;
  at: string;
  failed: boolean;
  error?: string;
  source?: string;
  headers?: Record<string, string>;
  body?: string;
  endpoint?: string;
  endpointId?: string;
  rule?: string;
  transformed?: boolean;
  /** The local answer, when the backend keeps it. */
  response?: LocalAnswer;
  /** For a delivery sent again from the history: the id of the entry it repeats. */
  replayOf?: string;
  /** The verdict on the provider's signature, when the endpoint has a signing setup. */
  signature?: string;
  /** A replay whose request was changed in the editor. */
  edited?: boolean;
  /** A replay whose provider signature was made afresh. */
  resigned?: boolean;
}

/** A condition on one delivery; also the shape of the delivery list's filter. */
export interface Matcher {
  text?: string;
  regex?: boolean;
  fields?: string[];
  methods?: string[];
  status?: string;
  transformed?: string;
  endpoint?: string;
}

export interface LocalRule {
  id: string;
  name: string;
  matcher: Matcher;
  forwardTo: string;
  enabled: boolean;
}

/** What the replay editor sends; a member left out keeps the original's. */
export interface ReplayEdit {
  method?: string;
  path?: string;
  headers?: Record<string, string>;
  body?: string;
  /** Signed afresh with the endpoint's signing secret. */
  resign?: boolean;
}

/** How one endpoint signs its webhooks ("" endpointId: every endpoint without its own). */
export interface SigningSetup {
  endpointId: string;
  scheme: "hmac-sha256" | "timestamped" | "standard" | string;
  header: string;
}

/** The desktop settings record. */
export interface DesktopConfig {
  host: string;
  port: number;
  endpoints: string;
  serverUrl: string;
  autoStart: boolean;
  email?: string;
  localRules?: LocalRule[];
  /** Seconds a delivery waits for a local server that refuses the connection; absent: 10. */
  holdSeconds?: number;
  /** Endpoints whose webhook signatures are checked; the secrets are in the credential store. */
  signing?: SigningSetup[];
  /** Secret headers shown unmasked by default. */
  showSecrets?: boolean;
  /** Desktop notifications about the tunnel; left out when off. */
  notifications?: boolean;
}

export interface EndpointInfo {
  id: string;
  name: string;
  slug: string;
  publicId: string;
}

/** Whether the history is kept on disk, and why not; where; its limits and size. */
export interface HistoryState {
  kept: boolean;
  reason: string;
  path: string;
  days: number;
  maxMiB: number;
  count: number;
  bytes: number;
}

/** One page of the history entries that pass a filter, newest first. */
export interface HistoryPage {
  deliveries: Delivery[];
  /** Every matching entry. */
  total: number;
  offset: number;
}

/** A test case file to download: its suggested name and its text. */
export interface TestCaseFile {
  name: string;
  text: string;
}

/** UI events and their payloads. */
export interface EventPayloads {
  "tunnel:connected": TunnelStatus;
  "tunnel:disconnected": { error: string; retryInMs: number };
  "tunnel:received": { method: string; path: string; eventId: string };
  "tunnel:delivery": Delivery;
  "tunnel:error": { kind: string; message: string };
  "tunnel:info": { kind: string; message: string };
  "auth:expired": { error: string };
  "tunnel:stopped": TunnelStatus;
}

export type EventName = keyof EventPayloads;
export type Handler<K extends EventName> = (payload: EventPayloads[K]) => void;
export type Unsubscribe = () => void;

/**
 * What the page can ask of the backend: the bound operations plus
 * event subscription. Every operation is asynchronous and rejects with the
 * backend's error text.
 */
export interface Backend {
  Login(email: string, password: string): Promise<void>;
  Logout(): Promise<void>;
  IsLoggedIn(): Promise<boolean>;
  StartTunnel(): Promise<void>;
  StopTunnel(): Promise<void>;
  Status(): Promise<TunnelStatus>;
  RecentDeliveries(count: number): Promise<Delivery[]>;
  GetConfig(): Promise<DesktopConfig>;
  SetConfig(config: DesktopConfig): Promise<void>;
  SetAutoStart(on: boolean): Promise<void>;
  ListEndpoints(): Promise<EndpointInfo[]>;
  /** Sends a history entry again to the local server; resolves with the new entry. */
  ReplayDelivery(id: string): Promise<Delivery>;
  /** A curl command line that makes a history entry's request again, secret headers masked. */
  CurlCommand(id: string): Promise<string>;
  /** The history entry `id`, kept or in memory. */
  GetDelivery(id: string): Promise<Delivery>;
  /** The same command with every header value as it is. */
  RevealedCurlCommand(id: string): Promise<string>;
  /** Sends a history entry again with its provider signature made afresh. */
  ReplayResigned(id: string): Promise<Delivery>;
  /** Sends a history entry again as edited; resolves with the new entry, marked "edited". */
  ReplayEdited(id: string, edit: ReplayEdit): Promise<Delivery>;
  /** Keeps an endpoint's signing scheme in the settings and its secret in the credential store ("" keeps the stored one). */
  SetSigningSecret(endpointId: string, scheme: string, header: string, secret: string): Promise<void>;
  RemoveSigningSecret(endpointId: string): Promise<void>;
  /** The entries of the whole kept history that pass the filter, from `offset` on, at most `limit`. */
  QueryHistory(filter: Matcher, offset: number, limit: number): Promise<HistoryPage>;
  HistoryStatus(): Promise<HistoryState>;
  /** Empties the history, kept and in memory. */
  ClearHistory(): Promise<void>;
  SetHistoryRetention(days: number, maxMiB: number): Promise<void>;
  /** Writes a history entry as a test case file into `folder`, secret headers masked unless `reveal`; resolves with the file's path. */
  SaveTestCase(id: string, folder: string, withBody: boolean, fields: string[], reveal: boolean): Promise<string>;
  /**
   * Writes each of the entries `ids` as a test case file into `folder`, secret headers masked unless `reveal`;
   * resolves with the paths. Nothing is written when one of them cannot be a test case.
   */
  SaveTestCases(ids: string[], folder: string, withBody: boolean, fields: string[], reveal: boolean): Promise<string[]>;
  /** The entries `ids` as one test case file (one case, or an array of them), for a window without a folder dialog. */
  TestCaseFile(ids: string[], withBody: boolean, fields: string[], reveal: boolean): Promise<TestCaseFile>;
  /** HAR 1.2 of the entries `ids`, or of every entry that passes `filter` when `ids` is empty; secret headers masked unless `reveal`. */
  ExportHar(filter: Matcher, ids: string[], reveal: boolean): Promise<string>;
  /** Saves text where the user picks in the platform's save dialog; "" when cancelled; rejects without a dialog. */
  SaveFileAs(suggestedName: string, text: string): Promise<string>;
  /** A folder the user picks in the platform's dialog; "" when cancelled; rejects without a dialog. */
  ChooseFolder(): Promise<string>;
  subscribe<K extends EventName>(name: K, handler: Handler<K>): Unsubscribe;
}

export type Operation = Exclude<keyof Backend, "subscribe">;

/** The operations the desktop backend binds; its table and this list must name the same ones. */
export const OPERATIONS: readonly Operation[] = [
  "Login",
  "Logout",
  "IsLoggedIn",
  "StartTunnel",
  "StopTunnel",
  "Status",
  "RecentDeliveries",
  "GetConfig",
  "SetConfig",
  "SetAutoStart",
  "ListEndpoints",
  "ReplayDelivery",
  "CurlCommand",
  "GetDelivery",
  "RevealedCurlCommand",
  "ReplayResigned",
  "ReplayEdited",
  "SetSigningSecret",
  "RemoveSigningSecret",
  "QueryHistory",
  "HistoryStatus",
  "ClearHistory",
  "SetHistoryRetention",
  "SaveTestCase",
  "SaveTestCases",
  "TestCaseFile",
  "ExportHar",
  "SaveFileAs",
  "ChooseFolder",
];
