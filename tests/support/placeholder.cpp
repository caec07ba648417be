// Translation unit kept so that the support library exists before its fixtures do.
