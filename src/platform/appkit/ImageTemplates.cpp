// The images the catalogue draws itself: templates drawn in black on a 16 x 16 canvas, so a tint
// paints their shape in any colour, and the coloured status lights.

#include <optional>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"

namespace appkit {

namespace {

// Draws in a flipped 16 x 16 box (y down) with the black stroke and fill set.
std::shared_ptr<Image> drawn(const std::function<void(GraphicsContext &)> &body) {
    // The lambda copies body, so the handler owns what it calls and does not depend on a parameter
    // that ends with drawn().
    auto image = Image::withSize({16, 16}, true, [body](const Rect &) {
        auto *ctx = GraphicsContext::current();
        if (!ctx) return false;
        // Set on every run before body, which may override them: the multiple-documents drawing
        // thins the line to 1.2.
        ctx->setFillColor(Color::black());
        ctx->setStrokeColor(Color::black());
        ctx->setLineWidth(1.5);
        ctx->setLineCap(LineCap::Round);
        ctx->setLineJoin(LineJoin::Round);
        body(*ctx);
        return true;
    });
    image->setTemplate(true);
    return image;
}

}  // namespace

void ImageCatalog::addDrawnTemplates() {
    add(kImageNameListViewTemplate, drawn([](GraphicsContext &ctx) {
            for (int row = 0; row < 4; ++row) {
                // The rows land at y = 3, 6.5, 10 and 13.5; each bullet spans y - 1 to y + 1, so
                // the last ends at 14.5, inside the box.
                double y = 3 + row * 3.5;
                ctx.fillOval({1.5, y - 1, 2, 2});
                ctx.strokeLine({6, y}, {14.5, y});
            }
        }));
    add(kImageNameTrashEmpty, drawn([](GraphicsContext &ctx) {
            ctx.strokeLine({2, 4}, {14, 4});
            ctx.strokeRect({6, 1.5, 4, 2.5});
            // The path stays open at the top, where the lid line at y = 4 already spans it.
            BezierPath bin;
            bin.moveTo({3.5, 4.5});
            bin.lineTo({4.5, 14.5});
            bin.lineTo({11.5, 14.5});
            bin.lineTo({12.5, 4.5});
            ctx.strokePath(bin);
            ctx.strokeLine({6.5, 7}, {6.8, 12});
            ctx.strokeLine({9.5, 7}, {9.2, 12});
        }));
    add(kImageNameMultipleDocuments, drawn([](GraphicsContext &ctx) {
            ctx.setLineWidth(1.2);
            ctx.strokeRect({5, 1.5, 8.5, 10});
            ctx.setFillColor(Color::black());
            // A tint paints whatever is opaque, so a light fill could not hide the back page.
            // Clear removes its pixels under the front page instead, and SourceOver must return
            // before the next stroke or that stroke would erase too.
            ctx.setCompositingOperation(CompositingOperation::Clear);
            ctx.fillRect({2, 4.5, 8.5, 10});
            ctx.setCompositingOperation(CompositingOperation::SourceOver);
            ctx.strokeRect({2, 4.5, 8.5, 10});
            for (double y : {7.5, 9.5, 11.5}) ctx.strokeLine({3.8, y}, {8.7, y});
        }));
}

void ImageCatalog::addStatusLights() {
    struct Light {
        const char *name;
        std::optional<SystemColor> color;  // none: the empty light
    };
    for (const Light &light : {Light{kImageNameStatusAvailable, SystemColor::Green},
                               Light{kImageNameStatusPartiallyAvailable, SystemColor::Yellow},
                               Light{kImageNameStatusUnavailable, SystemColor::Red}, Light{kImageNameStatusNone, std::nullopt}}) {
        // A copy for the handler: light refers into the temporary list, which ends with the loop.
        auto color = light.color;
        // Not marked as a template, unlike the images from drawn(), so the light keeps its own
        // colours.
        add(light.name, Image::withSize({16, 16}, true, [color](const Rect &r) {
                auto *ctx = GraphicsContext::current();
                if (!ctx) return false;
                // A dot filling the square but for a one-point margin, with a darker rim.
                Rect dot = r.insetBy(r.width() / 16, r.height() / 16);
                ctx->setLineWidth(r.width() / 16);
                if (color) {
                    ctx->setFillColor(Color::system(*color));
                    ctx->fillOval(dot);
                    ctx->setStrokeColor(Color::black().withAlphaComponent(0.25));
                } else {
                    ctx->setStrokeColor(Color::secondaryLabelColor());
                }
                // The inset is half the line width, which keeps the rim inside the dot: at 16
                // points the dot spans 1 to 15 and the rim covers 1 to 2.
                ctx->strokeOval(dot.insetBy(r.width() / 32, r.height() / 32));
                return true;
            }));
    }
}

}  // namespace appkit
