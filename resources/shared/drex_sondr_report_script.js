(function () {
    "use strict";
    // Every name and value goes in as text, never as markup.
    function element(tag, className, text) {
        var e = document.createElement(tag);
        if (className) {
            e.className = className;
        }
        if (text !== undefined) {
            e.appendChild(document.createTextNode(text));
        }
        return e;
    }
    function show(value) {
        if (value === null || value === undefined) {
            return "";
        }
        return typeof value === "object" ? JSON.stringify(value) : String(value);
    }
    function table(rows) {
        var keys = Object.keys(rows[0] !== null && typeof rows[0] === "object" ? rows[0] : {});
        var t = element("table", "table table-condensed table-bordered");
        var head = t.appendChild(element("thead")).appendChild(element("tr"));
        keys.forEach(function (key) {
            head.appendChild(element("th", "", key));
        });
        var body = t.appendChild(element("tbody"));
        rows.forEach(function (row) {
            var tr = body.appendChild(element("tr"));
            keys.forEach(function (key) {
                tr.appendChild(element("td", "", show(row !== null && typeof row === "object" ? row[key] : row)));
            });
        });
        return t;
    }
    function render() {
        var hint = document.getElementById("scriptHint");
        if (hint) {
            hint.parentNode.removeChild(hint);
        }
        document.title = title;
        document.getElementById("header").appendChild(document.createTextNode(title));
        var root = document.getElementById("dataTable");
        var tables = data !== null && typeof data === "object" && !Array.isArray(data) ? data : {};
        Object.keys(tables).forEach(function (name, index) {
            var rows = tables[name];
            var panel = root.appendChild(element("div", "panel panel-default"));
            var heading = panel.appendChild(element("div", "panel-heading"));
            heading.appendChild(element("h4", "panel-title", name));
            var collapse = panel.appendChild(element("div", "panel-collapse collapse in"));
            collapse.id = "table" + index;
            var body = collapse.appendChild(element("div", "panel-body"));
            if (!Array.isArray(rows) || rows.length === 0) {
                body.appendChild(element("p", "", "No data"));
            } else {
                body.appendChild(table(rows));
            }
            heading.addEventListener("click", function () {
                collapse.className = /\bin\b/.test(collapse.className) ? "panel-collapse collapse"
                                                                          : "panel-collapse collapse in";
            });
        });
    }
    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", render);
    } else {
        render();
    }
})();
