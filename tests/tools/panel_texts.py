"""The panel's own texts, as the suites that drive the real window expect them."""

WELCOME = "Bienvenido a esta GUI para Nginx \n creada por Quenlivo"

START_TEXT = "server is running\ncommand executed:\nsystemctl start nginx"
STOP_TEXT = ("stopping server plese whait this take 2 seconds or more.\n"
             "check in your browser if server has stopped,\n"
             "if this server cant stop you may kill the nginx service\n"
             "command executed:\n"
             "systemctl stop nginx")
QUIT_TEXT = ("Quitting server plese whait this take 2 seconds or more.\n"
             "check in your browser if server has stopped,\n"
             "  if this server cant stop you allways can kill the nginx service\n"
             "command executed:\n"
             "systemctl quit nginx")
REOPEN_TEXT = "server reopened \ncommand executed:\nsystemctl restart nginx"
RELOAD_TEXT = "server reloaded \ncommand executed:\nsystemctl reload nginx"
KILL_TEXT = " All nginx tasks Killed"
