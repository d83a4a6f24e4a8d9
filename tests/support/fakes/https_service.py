"""The common frame of the stand-ins that are one HTTPS server of the stack (identity, link, telemetry, web site).

A service names its control prefix (`name`: its control routes are "/<name>/..." and the stack mounts them under
its own prefix), gives the routes of its server (`app_routes`) and its control routes (`control_routes`), and
forgets its state in `reset`. The server listens on the stack's host (127.0.0.1) with the stack's server
certificate; `restart` forgets the state and listens again on the same port.
"""

from aiohttp import web


class HttpsService:
    name = ""
    max_body = 1024 * 1024  # bytes of a request body the server takes (aiohttp's default)

    def app_routes(self):
        """[(method, path, handler)] of the server itself."""
        raise NotImplementedError

    def control_routes(self):
        return []

    def reset(self):
        pass

    def add_routes(self, routes, prefix):
        strip = len("/" + self.name)
        for method, path, handler in self.control_routes():
            routes.add_route(method, prefix + path[strip:], handler)

    async def start(self, port=0):
        """Listens on the stack's host (port 0: one the system picks); returns {"https": port}."""
        app = web.Application(client_max_size=self.max_body)
        for method, path, handler in self.app_routes():
            app.router.add_route(method, path, handler)
        self.runner = web.AppRunner(app, access_log=None)
        await self.runner.setup()
        site = web.TCPSite(self.runner, self.stack.host, port, ssl_context=self.stack.server_ssl_context())
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        self.base = "https://%s:%d" % (self.stack.host, self.port)
        self.log.info("listening on %s", self.base)
        return {"https": self.port}

    async def restart(self, options):
        await self.stop()
        self.reset()
        return await self.start(self.port)

    async def stop(self):
        if getattr(self, "runner", None):
            await self.runner.cleanup()
            self.runner = None
