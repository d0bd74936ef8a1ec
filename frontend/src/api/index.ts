export { api, appVersion, appWindow, convertFileSrc, errorText, invoke, listen, setTransport, streamEventName, transport } from "./bridge";
export type { Api, StreamHandler } from "./bridge";
export { DIRECT_COMMANDS, METHODS } from "./commands";
export { useBackendEvent } from "./useBackendEvent";
export type * from "./transport";
