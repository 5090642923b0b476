"""The launcher's window read back from a screenshot.

Sample points come from the window's geometry and the card's fixed layout:
margins 22 px left and right and 18 px top and bottom, a 1-px border, 32 px of
padding left and right, so the content column is 310 px wide; the accent rule is
120 x 2 px, centred under the title; fields, button and progress bar are
full-width. Vertical positions that depend on the font (where the rule, the fields
and the button sit) are found by scanning one column for runs of a palette colour
and then checked in both directions. Every point is in a flat area and compared
exactly: all these surfaces are solid fills. All sizes are logical pixels times the
display scale.
"""
C_BG = "#0a0e16"
C_CARD = "#111725"
C_BORDER = "#212b40"
C_FIELD = "#131a2a"
C_PINK = "#ff5fb8"
C_BTN = "#c01070"
C_TROUGH = "#1a2233"

WIDTH = 420
MARGIN_X, MARGIN_Y = 22, 18
PAD_X = 32
CONTENT_W = WIDTH - 2 * MARGIN_X - 2 - 2 * PAD_X  # 310
RULE_W, RULE_H = 120, 2


class Checker:
    def __init__(self, image, geometry, scale, title_bar=0):
        self.img = image
        self.x, self.y, self.w, self.h = geometry
        self.s = scale
        # Up to this many pixels of a title bar the system counts into the centred
        # frame without one being drawn (Windows under Wine, no window manager).
        self.title_bar = title_bar
        self.problems = []

    def expect(self, x, y, colour, what):
        got = self.img.px(x, y)
        if got != colour:
            self.problems.append(f"{what} at ({x}, {y}): {got}, expected {colour}")

    def runs(self, x, y_from, y_to, colours):
        """Runs of rows [start, end) in column x whose pixel is one of colours,
        as (start, end, colour of the first row)."""
        found, start = [], None
        for y in range(y_from, y_to):
            inside = self.img.px(x, y) in colours
            if inside and start is None:
                start = y
            if not inside and start is not None:
                found.append((start, y, self.img.px(x, start)))
                start = None
        if start is not None:
            found.append((start, y_to, self.img.px(x, start)))
        return found

    # Geometry of the card, in screen pixels.
    @property
    def content_left(self):
        return self.x + (MARGIN_X + 1 + PAD_X) * self.s

    @property
    def content_right(self):  # one past the last column
        return self.content_left + CONTENT_W * self.s

    def check_window(self, logical_height, screen_w, screen_h):
        s = self.s
        if (self.w, self.h) != (WIDTH * s, logical_height * s):
            self.problems.append(f"window is {self.w} x {self.h}, expected "
                                 f"{WIDTH * s} x {logical_height * s}")
            return False
        # Centred on the screen in logical pixels, rounded down.
        want = (s * ((screen_w // s - WIDTH) // 2), s * ((screen_h // s - logical_height) // 2))
        if self.x != want[0] or not want[1] <= self.y <= want[1] + self.title_bar:
            if self.title_bar:
                want = f"{want}, up to {self.title_bar} pixels lower for the frame's title bar"
            self.problems.append(f"window at ({self.x}, {self.y}), expected {want}")
        return True

    def check_card(self):
        """Margin, border and padding; returns the row below the accent rule."""
        s, x, y, w, h = self.s, self.x, self.y, self.w, self.h
        mid_x, mid_y = x + w // 2, y + h // 2
        for px, py, where in ((x + MARGIN_X * s // 2, mid_y, "left margin"),
                              (x + w - 1 - MARGIN_X * s // 2, mid_y, "right margin"),
                              (mid_x, y + MARGIN_Y * s // 2, "top margin"),
                              (mid_x, y + h - 1 - MARGIN_Y * s // 2, "bottom margin")):
            self.expect(px, py, C_BG, where)

        left, right = x + MARGIN_X * s, x + w - MARGIN_X * s - 1
        top, bottom = y + MARGIN_Y * s, y + h - MARGIN_Y * s - 1
        for i in range(s):  # the border is one logical pixel: s device pixels
            self.expect(left + i, mid_y, C_BORDER, "left border")
            self.expect(right - i, mid_y, C_BORDER, "right border")
            self.expect(mid_x, top + i, C_BORDER, "top border")
            self.expect(mid_x, bottom - i, C_BORDER, "bottom border")
        self.expect(left - 1, mid_y, C_BG, "outside the left border")
        self.expect(left + s, mid_y, C_CARD, "inside the left border")
        self.expect(mid_x, bottom + 1, C_BG, "below the bottom border")
        self.expect(mid_x, bottom - s, C_CARD, "above the bottom border")
        self.expect(left + s + PAD_X * s // 2, mid_y, C_CARD, "left padding")
        self.expect(right - s - PAD_X * s // 2, mid_y, C_CARD, "right padding")

        # The accent rule: the first pink rows under the title, in the middle column.
        rule = [r for r in self.runs(mid_x, top + s, top + 140 * s, {C_PINK})]
        if not rule:
            self.problems.append("no accent rule under the title")
            return top + 60 * s
        start, end, _ = rule[0]
        if end - start != RULE_H * s:
            self.problems.append(f"accent rule is {end - start} px high, expected {RULE_H * s}")
        rule_left = x + (WIDTH - RULE_W) // 2 * s
        for row in range(start, end):
            for col in (rule_left, rule_left + RULE_W * s // 2, rule_left + RULE_W * s - 1):
                self.expect(col, row, C_PINK, "accent rule")
            self.expect(rule_left - 1, row, C_CARD, "left of the accent rule")
            self.expect(rule_left + RULE_W * s, row, C_CARD, "right of the accent rule")
        return end

    def check_full_width(self, row, colours, what):
        """The widget at this row fills the content column exactly."""
        got_l, got_r = self.img.px(self.content_left, row), self.img.px(self.content_right - 1, row)
        if got_l not in colours or got_r not in colours:
            self.problems.append(f"{what} does not reach both edges of the content column "
                                 f"at row {row}: {got_l} / {got_r}")
        self.expect(self.content_left - 1, row, C_CARD, f"left of the {what}")
        self.expect(self.content_right, row, C_CARD, f"right of the {what}")

    def check_sign_in(self, focused_field=None, remember_checked=True, typed=()):
        """Two fields (ring C_PINK on the focused one, index 0 or 1; C_BORDER
        otherwise), the Remember me box (a check mark when checked) and the Sign
        In button in C_BTN, all but the box full-width. The fields whose index is
        in `typed` show what was typed into them."""
        s = self.s
        below_rule = self.check_card()
        probe_x = self.content_right - 6 * s  # right of any typed text and of the box
        bottom = self.y + self.h - MARGIN_Y * s - s
        found = self.runs(probe_x, below_rule, bottom, {C_FIELD, C_BTN})
        fields = [r for r in found if r[2] == C_FIELD]
        buttons = [r for r in found if r[2] == C_BTN]
        if len(fields) != 2 or len(buttons) != 1 or found[-1][2] != C_BTN:
            self.problems.append(f"expected two fields and then the button, found {found}")
            return
        for i, (start, end, _) in enumerate(fields):
            ring = C_PINK if focused_field == i else C_BORDER
            name = ("e-mail", "password")[i]
            mid = (start + end) // 2
            for k in range(s):
                self.expect(probe_x, start - 1 - k, ring, f"{name} field's ring (top)")
                self.expect(probe_x, end + k, ring, f"{name} field's ring (bottom)")
                self.expect(self.content_left + k, mid, ring, f"{name} field's ring (left)")
                self.expect(self.content_right - 1 - k, mid, ring, f"{name} field's ring (right)")
            self.expect(probe_x, start - 1 - s, C_CARD, f"above the {name} field")
            self.expect(self.content_left + s, mid, C_FIELD, f"{name} field")
            self.expect(self.content_left - 1, mid, C_CARD, f"left of the {name} field")
            self.expect(self.content_right, mid, C_CARD, f"right of the {name} field")
            if i in typed:
                self.check_field_text(start, end, name)
        self.check_remember_box(fields[1][1], buttons[0][0], remember_checked)
        start, end, _ = buttons[0]
        if end - start < 30 * s:
            self.problems.append(f"the button is {end - start} px high, expected at least {30 * s}")
        self.check_full_width((start + end) // 2, {C_BTN}, "button")
        self.expect(self.content_left + 4 * s, start + 2 * s, C_BTN, "button")

    def check_field_text(self, start, end, name):
        """Text drawn in the field's rows [start, end): glyphs across many columns,
        not only a caret (a font without the glyphs would leave the field blank)."""
        s = self.s
        columns = 0
        for x in range(self.content_left + 2 * s, self.content_right - 2 * s):
            if any(self.img.px(x, y) != C_FIELD for y in range(start + s, end - s)):
                columns += 1
        if columns < 40 * s:
            self.problems.append(f"the {name} field shows what was typed in {columns} columns only; "
                                 f"expected text across at least {40 * s}")

    def check_remember_box(self, below, above, checked):
        """The box between the password field and the button, at the left edge:
        16 px square (14 inside a 1-px ring), C_BORDER ring, C_FIELD inside, and a
        light check mark only when checked (found by brightness: the mark is
        anti-aliased)."""
        s = self.s
        rings = [r for r in self.runs(self.content_left, below + s, above, {C_BORDER})]
        if len(rings) != 1 or rings[0][1] - rings[0][0] != 16 * s:
            self.problems.append(f"expected one 16-px Remember me box, found {rings}")
            return
        top = rings[0][0]
        self.expect(self.content_left + 16 * s - 1, top + 8 * s, C_BORDER, "Remember me box's right side")
        self.expect(self.content_left + 16 * s, top + 8 * s, C_CARD, "right of the Remember me box")
        self.expect(self.content_left + 2 * s, top + 2 * s, C_FIELD, "inside the Remember me box")
        self.expect(self.content_left + 13 * s, top + 13 * s, C_FIELD, "inside the Remember me box")
        inside = [self.img.px(x, y) for x in range(self.content_left + s, self.content_left + 15 * s)
                  for y in range(top + s, top + 15 * s)]
        light = sum(1 for c in inside if min(int(c[i:i + 2], 16) for i in (1, 3, 5)) > 0xa0)
        if checked and light < 4 * s * s:
            self.problems.append("the Remember me box shows no check mark, yet it is checked")
        if not checked and light:
            self.problems.append("the Remember me box shows a mark, yet it is cleared")

    def check_progress(self, filled=None):
        """The progress bar: 6 px high, full-width, C_TROUGH with a C_PINK part
        from the left; `filled` (0..1) is roughly how much of it is pink."""
        s = self.s
        below_rule = self.check_card()
        probe_x = self.content_left + 2 * s
        bottom = self.y + self.h - MARGIN_Y * s - s
        bars = self.runs(probe_x, below_rule, bottom, {C_TROUGH, C_PINK})
        if len(bars) != 1:
            self.problems.append(f"expected one progress bar, found {bars}")
            return
        start, end, _ = bars[0]
        if end - start != 6 * s:
            self.problems.append(f"the progress bar is {end - start} px high, expected {6 * s}")
        mid = (start + end) // 2
        self.check_full_width(mid, {C_TROUGH, C_PINK}, "progress bar")
        if filled is not None:
            span = CONTENT_W * s
            # Well inside the pink part and well inside the trough: no edge nearby.
            if filled > 0:
                self.expect(self.content_left + int(span * filled / 2), mid, C_PINK,
                            "filled part of the bar")
            self.expect(self.content_left + int(span * (1 + filled) / 2), mid, C_TROUGH,
                        "empty part of the bar")
