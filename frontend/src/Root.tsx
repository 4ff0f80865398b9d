import { useCallback, useEffect, useState } from "react";
import { BackendProvider } from "./backend/context";
import type { Clock } from "./backend/clock";
import type { Backend, EndpointInfo, Matcher } from "./backend/types";
import { unseenErrors } from "./model/activity";
import { signatureHeaders } from "./model/redaction";
import type { ScreenKey } from "./model/screens";
import { useActivity } from "./model/useActivity";
import { useSettingsRecord } from "./model/useSettingsRecord";
import { useStatusModel } from "./model/useStatusModel";
import { Activity } from "./screens/Activity";
import { Deliveries } from "./screens/Deliveries";
import { Forwarding } from "./screens/Forwarding";
import { Settings } from "./screens/Settings";
import { SignIn } from "./screens/SignIn";
import { Status } from "./screens/Status";
import { Sidebar } from "./Sidebar";

/**
 * The page's root: the status model, the sign-in state, the settings record,
 * the endpoint list and the current screen.
 */
export function Root({ backend, clock }: { backend: Backend; clock?: Clock }) {
  // The status model starts first so that its Status request goes out first.
  const { state, store } = useStatusModel(backend, clock);
  // The tunnel's own messages are heard from the start, whatever screen shows.
  const { activity, activityStore } = useActivity(backend, clock);
  const [ready, setReady] = useState(false);
  // Kept by the status model, which turns it off when the session expires.
  const signedIn = state.signedIn;
  const [screen, setScreen] = useState<ScreenKey>("status");
  // The settings record and the rule saves that change it live here, so a
  // save finishes into the record even after its screen has gone.
  const { settings, replace: setSettings, saveRules, savingRules } = useSettingsRecord(backend);
  const [endpoints, setEndpoints] = useState<EndpointInfo[]>([]);
  const [prefill, setPrefill] = useState<Matcher | null>(null);

  const loadEndpoints = useCallback(() => {
    backend.ListEndpoints().then(
      (list) => {
        if (Array.isArray(list)) setEndpoints(list);
      },
      () => {},
    );
  }, [backend]);

  useEffect(() => {
    let live = true;
    Promise.allSettled([backend.IsLoggedIn(), backend.GetConfig()]).then(([loggedIn, config]) => {
      if (!live) return;
      const isIn = loggedIn.status === "fulfilled" && loggedIn.value === true;
      store.setSignedIn(isIn);
      // The page has no settings of its own: until the backend has given a
      // record (it always answers GetConfig), nothing is shown.
      if (config.status === "fulfilled" && config.value) setSettings(config.value);
      if (isIn) loadEndpoints();
      setReady(true);
    });
    return () => {
      live = false;
    };
  }, [backend, store, loadEndpoints, setSettings]);

  const onSignedIn = useCallback(async () => {
    store.clearAuthExpired();
    try {
      setSettings(await backend.GetConfig());
    } catch {
      // Keep the record we have; the backend does not fail here.
    }
    loadEndpoints();
    setScreen("status");
    store.setSignedIn(true);
    void store.refresh();
  }, [backend, store, loadEndpoints, setSettings]);

  const onStart = useCallback(() => {
    backend.StartTunnel().then(() => store.refresh(), () => {});
  }, [backend, store]);

  const onStop = useCallback(() => {
    backend.StopTunnel().then(() => store.refresh(), () => {});
  }, [backend, store]);

  const onSignOut = useCallback(() => {
    backend.Logout().then(
      () => store.setSignedIn(false),
      () => {},
    );
  }, [backend, store]);

  const onSaveAsRule = useCallback((filter: Matcher) => {
    setPrefill(filter);
    setScreen("forwarding");
  }, []);

  const onPrefillConsumed = useCallback(() => setPrefill(null), []);

  let body = null;
  if (ready && settings) {
    if (!signedIn) {
      body = <SignIn settings={settings} onSignedIn={onSignedIn} />;
    } else {
      body = (
        <div className="layout">
          <Sidebar
            current={screen}
            onSelect={setScreen}
            snapshot={state.snapshot}
            settings={settings}
            counts={{ activity: unseenErrors(activity) }}
          />
          <main className={screen === "status" ? "content" : "content content-compact"}>
            {screen === "status" && (
              <Status snapshot={state.snapshot} deliveries={state.deliveries} onStart={onStart} onStop={onStop} />
            )}
            {screen === "deliveries" && (
              <Deliveries
                deliveries={state.deliveries}
                snapshot={state.snapshot}
                endpoints={endpoints}
                onSaveAsRule={onSaveAsRule}
                showSecrets={!!settings.showSecrets}
                signatureHeaders={signatureHeaders(settings)}
              />
            )}
            {screen === "activity" && (
              <Activity activity={activity} onViewing={activityStore.setViewing} onClear={activityStore.clear} />
            )}
            {screen === "forwarding" && (
              <Forwarding
                settings={settings}
                endpoints={endpoints}
                prefill={prefill}
                onPrefillConsumed={onPrefillConsumed}
                saveRules={saveRules}
                saving={savingRules}
              />
            )}
            {screen === "settings" && <Settings settings={settings} onSaved={setSettings} onSignOut={onSignOut} />}
          </main>
        </div>
      );
    }
  }
  return <BackendProvider backend={backend}>{body}</BackendProvider>;
}
