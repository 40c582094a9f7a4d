import QtQuick
import Kelo

// The speed history as a smooth line over a fading fill: Catmull-Rom through
// the points, control points kept between the lowest and the highest point.
Canvas {
    id: spark
    property var values: []
    property color color: Theme.brand
    onValuesChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onPaint: {
        var ctx = getContext("2d")
        ctx.reset()
        var v = values && values.length >= 2 ? values : [0, 0]
        var n = v.length, W = width, H = height
        var max = Math.max.apply(null, v)
        var D = max < 2 ? 1 : max
        var pts = []
        for (var i = 0; i < n; ++i) pts.push({ x: i * W / Math.max(n - 1, 1), y: H * (1 - v[i] / D) })
        var minY = Math.min.apply(null, pts.map(p => p.y)), maxY = Math.max.apply(null, pts.map(p => p.y))
        function clampY(y) { return Math.min(Math.max(y, minY), maxY) }
        function curve() {
            ctx.moveTo(pts[0].x, pts[0].y)
            for (var i = 0; i < n - 1; ++i) {
                var p0 = pts[Math.max(i - 1, 0)], p1 = pts[i], p2 = pts[i + 1], p3 = pts[Math.min(i + 2, n - 1)]
                ctx.bezierCurveTo(p1.x + (p2.x - p0.x) / 6, clampY(p1.y + (p2.y - p0.y) / 6),
                                  p2.x - (p3.x - p1.x) / 6, clampY(p2.y - (p3.y - p1.y) / 6), p2.x, p2.y)
            }
        }
        var grad = ctx.createLinearGradient(0, 0, 0, H)
        grad.addColorStop(0, Qt.rgba(color.r, color.g, color.b, 0.35))
        grad.addColorStop(1, Qt.rgba(color.r, color.g, color.b, 0.02))
        ctx.beginPath()
        ctx.moveTo(pts[0].x, H)
        ctx.lineTo(pts[0].x, pts[0].y)
        for (var j = 0; j < n - 1; ++j) {
            var a0 = pts[Math.max(j - 1, 0)], a1 = pts[j], a2 = pts[j + 1], a3 = pts[Math.min(j + 2, n - 1)]
            ctx.bezierCurveTo(a1.x + (a2.x - a0.x) / 6, clampY(a1.y + (a2.y - a0.y) / 6),
                              a2.x - (a3.x - a1.x) / 6, clampY(a2.y - (a3.y - a1.y) / 6), a2.x, a2.y)
        }
        ctx.lineTo(pts[n - 1].x, H)
        ctx.closePath()
        ctx.fillStyle = grad
        ctx.fill()
        ctx.beginPath()
        curve()
        ctx.strokeStyle = color
        ctx.lineWidth = 2
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        ctx.stroke()
    }
}
