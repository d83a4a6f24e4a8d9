"""The maker's web site as the update check reads it, over HTTPS on 127.0.0.1.

Base URL: https://127.0.0.1:<port> (the port file's "website": {"https": port}). Routes:

  GET /productinfo.htm   the product-information page: the configured status and body (by default 200 and a page
                         with the line "Drex.Version=2020.2.3" ended by CR LF among other text)
  GET /products.htm      the products page the updater reads (its "install"): the same status and body
  GET /download          the download page (200, HTML)

Control routes (plain HTTP on the stack's control port, JSON):
  POST /website/page      {"status"?, "body"?, "delay"?}: what the product-information page answers from now on
  GET  /website/requests  [{"method", "path", "headers"}] in arrival order
  POST /website/reset     the default page, no requests

Run alone: PYTHONPATH=tests/support /usr/bin/python3 -m fakes.stack --services website --folder DIR --port-file F
"""
import asyncio

from aiohttp import web

from fakes.https_service import HttpsService

DEFAULT_PAGE = ("<html><head><title>DrexKyt</title></head><body>\r\n"
                "Drex.Name=DrexKyt\r\nDrex.Version=2020.2.3\r\nDrex.Date=2020-05-01\r\n</body></html>\r\n")


class WebsiteService(HttpsService):
    name = "website"

    def __init__(self, stack):
        self.stack = stack
        self.log = stack.logger("website")
        self.runner = None
        self.port = 0
        self.reset()

    def reset(self):
        self.page = {"status": 200, "body": DEFAULT_PAGE, "delay": 0}
        self.requests = []

    def record(self, request):
        self.requests.append({"method": request.method, "path": request.path, "headers": dict(request.headers)})

    async def product_info(self, request):
        self.record(request)
        if self.page.get("delay"):
            await asyncio.sleep(float(self.page["delay"]))
        self.log.info("GET %s -> %d", request.path, self.page["status"])
        return web.Response(status=int(self.page["status"]), body=self.page["body"].encode("utf-8"),
                            content_type="text/html")

    async def download(self, request):
        self.record(request)
        return web.Response(status=200, text="<html><body>Download DrexKyt</body></html>", content_type="text/html")

    def control_routes(self):
        async def page(request):
            try:
                body = await request.json()
            except (ValueError, UnicodeDecodeError):
                body = None
            if not isinstance(body, dict):
                return web.json_response({"error": "a JSON object expected"}, status=400)
            for key in ("status", "body", "delay"):
                if key in body:
                    self.page[key] = body[key]
            return web.json_response(self.page)

        async def requests(request):
            return web.json_response(self.requests)

        async def reset(request):
            self.reset()
            return web.json_response({})

        return [
            ("POST", "/website/page", page),
            ("GET", "/website/requests", requests),
            ("POST", "/website/reset", reset),
        ]

    def app_routes(self):
        return [("GET", "/productinfo.htm", self.product_info), ("GET", "/products.htm", self.product_info),
                ("GET", "/download", self.download)]


def create(stack):
    return WebsiteService(stack)
