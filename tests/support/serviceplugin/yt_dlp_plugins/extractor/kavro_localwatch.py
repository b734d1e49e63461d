"""Answers the video service's watch, youtu.be and shorts addresses from servicesite.py.

Installed as $XDG_CONFIG_HOME/yt-dlp/plugins/kavro/yt_dlp_plugins/extractor/kavro_localwatch.py
with $XDG_CONFIG_HOME/yt-dlp/plugins/kavro/site.json beside the package: {"base": URL}.
A resident extractor imports this module once and keeps it while test servers come and go,
so the server's address is read again at every extraction.
"""

import json
import os

from yt_dlp.extractor.common import InfoExtractor
from yt_dlp.utils import ExtractorError

SITE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                         'site.json')


class KavroLocalWatchIE(InfoExtractor):
    _VALID_URL = (r'https?://(?:(?:www|m)\.)?(?:youtube\.com/(?:watch\?(?:[^#]*?&)?v=|shorts/)'
                  r'|youtu\.be/)(?P<id>[\w-]{11})')

    def _real_extract(self, url):
        video_id = self._match_id(url)
        try:
            with open(SITE_FILE, encoding='utf-8') as site:
                base = json.load(site)['base']
        except (OSError, ValueError, KeyError):
            raise ExtractorError('no Kavro service site is running (%s)'
                                 % os.path.normpath(SITE_FILE), expected=True)
        page = self._download_json('%s/watch/%s' % (base, video_id), video_id,
                                   note='Downloading the local watch page', expected_status=404)
        if 'error' in page:
            raise ExtractorError(page['error'], expected=True)
        # The service sets its cookies on the media host; the extractor keeps them in its jar.
        for cookie in page.pop('cookies', None) or []:
            self._set_cookie(cookie['domain'], cookie['name'], cookie['value'])
        return page
