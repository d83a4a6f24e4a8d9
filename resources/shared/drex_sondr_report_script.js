(function () {
    "use strict";
    // The tables are in the page already; this only lets their panels fold: through Bootstrap's collapse plugin
    // where the page carries it (it needs jQuery), else by itself.
    function ready() {
        var plugin = window.jQuery && window.jQuery.fn && window.jQuery.fn.collapse;
        var panels = document.querySelectorAll("#dataTable .panel-collapse");
        Array.prototype.forEach.call(panels, function (collapse) {
            collapse.className = "panel-collapse collapse in";
            var heading = collapse.previousElementSibling;
            if (plugin || !heading) {
                return;
            }
            heading.addEventListener("click", function () {
                collapse.className = /\bin\b/.test(collapse.className) ? "panel-collapse collapse"
                                                                          : "panel-collapse collapse in";
            });
        });
    }
    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", ready);
    } else {
        ready();
    }
})();
