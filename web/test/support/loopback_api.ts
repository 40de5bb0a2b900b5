// A stand-in console server on a loopback port for the page's screen tests: each route answers what a
// test gives it, over real HTTP, and every request is kept. The page reaches it through setApiBase, as the
// desktop window reaches the real one; it answers the browser's cross-origin checks like the real server
// answers its allowed origin.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export interface SeenRequest {
  method: string;
  path: string;
  body: unknown;
}

export type Route = (request: SeenRequest) => { status?: number; body: unknown };

export interface LoopbackApi {
  base: string;
  seen: SeenRequest[];
  // "GET /api/v1/channels" and so on; a request no route names is answered 404 with an error body.
  routes: Map<string, Route>;
  close(): Promise<void>;
}

function readBody(request: IncomingMessage): Promise<string> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    request.on("data", (chunk: Buffer) => chunks.push(chunk));
    request.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    request.on("error", reject);
  });
}

export async function startLoopbackApi(): Promise<LoopbackApi> {
  const seen: SeenRequest[] = [];
  const routes = new Map<string, Route>();
  const server: Server = createServer((request: IncomingMessage, response: ServerResponse) => {
    void (async () => {
      const cors = {
        "access-control-allow-origin": request.headers.origin ?? "*",
        "access-control-allow-credentials": "true",
        "access-control-allow-headers": "content-type, accept, x-tarvo-api-request-id",
        "access-control-allow-methods": "GET, POST, PUT, PATCH, DELETE",
      };
      if (request.method === "OPTIONS") {
        response.writeHead(204, cors).end();
        return;
      }
      const text = await readBody(request);
      const path = request.url ?? "/";
      const got: SeenRequest = { method: request.method ?? "GET", path, body: text ? JSON.parse(text) : undefined };
      seen.push(got);
      const route = routes.get(`${got.method} ${path}`);
      const answer = route ? route(got) : { status: 404, body: { error: "no such route" } };
      response.writeHead(answer.status ?? 200, { ...cors, "content-type": "application/json" });
      response.end(JSON.stringify(answer.body));
    })();
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    base: `http://127.0.0.1:${port}`,
    seen,
    routes,
    close: () =>
      new Promise<void>((resolve, reject) => {
        server.closeAllConnections();
        server.close((error) => (error ? reject(error) : resolve()));
      }),
  };
}
