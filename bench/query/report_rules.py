# Window per call next to one bare cctz offset lookup; the merge of 16
# inputs per point next to a plain loop over the same points; count() and
# mean() per point next to a plain loop summing the same points.
rules.append((r"^BM_Window(NoZone|Berlin)$", "BM_CctzLookup", "items_per_second", "one cctz lookup"))
rules.append((r"^BM_Merge16/", "BM_PlainLoop16", "items_per_second", "plain loop over the same points"))
rules.append((r"^BM_(Count|Mean)1M/", "BM_PlainSum1M", "items_per_second", "plain loop summing the same points"))
