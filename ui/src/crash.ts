import * as Sentry from "@sentry/react";

// Set at build time from CORVANE_UI_CRASH_DSN; empty in development builds and
// whenever no reporting project is configured.
declare const __CRASH_DSN__: string;

/** Starts crash and error reporting in release builds that were given an endpoint. */
export function startCrashReporting(): boolean {
  const dsn = __CRASH_DSN__;
  if (!import.meta.env.PROD || dsn === "") return false;
  Sentry.init({
    dsn,
    integrations: [
      Sentry.browserTracingIntegration(),
      Sentry.replayIntegration({ maskAllText: true, maskAllInputs: true, blockAllMedia: true }),
    ],
    tracesSampleRate: 1.0,
    replaysSessionSampleRate: 0.1,
    replaysOnErrorSampleRate: 1.0,
  });
  return true;
}
