// The model gateway's stream events as the loopback cloud's scripted gateway sends them to the server.
export const started = () => ({ event: "response.started", data: { response_id: "resp", route: { logical_model: "default-chat", provider: "fixture", api: "responses", model: "fixture-model", endpoint_id: "ep-1" } } });
export const text = (delta) => ({ event: "content.delta", data: { delta } });
export const completed = () => ({ event: "response.completed", data: { stop_reason: "end_turn", usage: { input: 10, output: 5 } } });
